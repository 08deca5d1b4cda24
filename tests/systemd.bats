#!/usr/bin/env bats
# The systemd recipes of examples/systemd/ as shipped, under a real systemd of the test's own
# (tests/systemd.bash), with the paths swapped for the build's and the service replaced by one
# that writes numbered lines as fast as it can through StandardOutput=fd: (its standard output
# is the FIFO of the socket unit): fanrelay's recipe through restarts of fanrelay and of the
# service, a KILL of fanrelay, and the stop; penwell's through a restart and a rotation.
# Each test needs root, systemd, util-linux and cgroup2, and skips without them.

load helpers
load systemd

PERL=/usr/bin/perl

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
  need_systemd
  mkdir -p "$SD_WORK/log" "$SD_WORK/state"
}

teardown() {
  [ -z "${SD_KEEP:-}" ] || cp -r "$SD_WORK" "$SD_KEEP"
  sd_cleanup
}

# install_recipe NAME: the units of examples/systemd/NAME/ in the test's unit folder: the
# programs from the build, the loggers' folder and the log file in the test's folder (/run/t
# inside), the service the writer of numbered lines, and what the journal would have had (no
# journal runs here) in files.
install_recipe() {
  local f
  for f in "$TESTS/../examples/systemd/$1"/*.socket "$TESTS/../examples/systemd/$1"/*.service; do
    sed -e "s|/usr/bin/fanrelay|$BIN/fanrelay|; s|/usr/bin/penwell|$BIN/penwell|" \
      -e "s|/var/log/myservice|/run/t/log|g" \
      -e "s|^ExecStart=/usr/local/bin/myservice\$|ExecStart=$PERL $TESTS/numbered-lines.pl write /run/t/state|" \
      -e "s|=journal\$|=append:/run/t/${f##*/}.log|" "$f" > "$SD_WORK/units/${f##*/}"
  done
}

# loggers NAME...: logger folders for fanrelay that append what they receive to received.
loggers() {
  local d
  for d in "$@"; do
    mkdir "$SD_WORK/log/$d"
    printf '#!/bin/sh\nexec %s received\n' "$BIN/../tests-bin/append-log" > "$SD_WORK/log/$d/run"
    chmod +x "$SD_WORK/log/$d/run"
  done
}

# lines_reach N FILE...: each FILE holds N lines or more.
lines_reach() {
  local f n=$1
  shift
  for f in "$@"; do [ "$(wc -l < "$f" 2> /dev/null || echo 0)" -ge "$n" ] || return 1; done
}

# grown FILE...: each FILE has 20,000 lines more than when last asked (in grown_from).
grown() { lines_reach $((grown_from + 20000)) "$@"; }
note_lines() { grown_from=$(wc -l < "$1"); }

# check_lines FILE...: what numbered-lines.pl check says of them, in checked.
check_lines() { checked=$("$PERL" "$TESTS/numbered-lines.pl" check "$SD_WORK/state" "$@"); }
# all_received FILE...: every line written came, once each, in order.
all_received() { check_lines "$@" && [[ "$checked" == *" missing=0 gaps=0 "* ]]; }
# last_line_came FILE...: the last line that the writer's last run wrote is in each FILE.
last_line_came() {
  local f run count
  run=$(cat "$SD_WORK/state/runs")
  count=$(cat "$SD_WORK/state/$run.count" 2> /dev/null) || return 1
  for f in "$@"; do [ "$(tail -n 1 "$f")" = "$run $((count - 1))" ] || return 1; done
}

active() { [ "$(sd_show "$1" ActiveState)" = active ]; }
restarted_times() { [ "$(sd_show "$1" NRestarts)" -ge "$2" ] && active "$1"; }

# seconds_since T: the time since T (from date +%s.%N), in seconds with 2 decimals.
seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'; }

# stopped_clean UNIT: the unit stopped with Result=success, nothing left in its cgroup.
stopped_clean() {
  [ "$(sd_show "$1" ActiveState)" = inactive ] || { sctl status "$1"; return 1; }
  [ "$(sd_show "$1" Result)" = success ] || { sctl status "$1"; return 1; }
  [ -z "$(unit_processes "$1")" ]
}

@test "systemd, fanrelay's recipe: ready at its start; every line once and in order through restarts of both units; a clean stop" {
  install_recipe fanrelay
  loggers a b
  local received=("$SD_WORK/log/a/received" "$SD_WORK/log/b/received") i t
  sd_boot
  # Type=notify: the start returns once fanrelay has said READY=1, after its loggers started.
  sctl start myservice-log.service
  [ "$(sd_show myservice-log.service Result)" = success ]
  [ "$(sd_show myservice-log.service ActiveState)" = active ]
  wait_for lines_reach 0 "${received[@]}"   # (each logger's file is made when it starts)
  sctl start myservice.service
  note_lines "${received[0]}"
  for i in 1 2 3; do
    wait_for grown "${received[@]}"
    sctl restart myservice-log.service
    note_lines "${received[0]}"
  done
  wait_for grown "${received[@]}"
  sctl restart myservice.service
  note_lines "${received[0]}"
  wait_for grown "${received[@]}"
  sctl stop myservice.service
  wait_for all_received "${received[0]}"
  wait_for all_received "${received[1]}"
  t=$(date +%s.%N)
  sctl stop myservice-log.socket myservice-log.service
  echo "# lines: $checked; stop of fanrelay's unit: $(seconds_since "$t") s" >&3
  stopped_clean myservice-log.service
  [ "$(sd_show myservice-log.service NRestarts)" -eq 0 ]   # restarts asked for are no failures
  [ "$(cat "$SD_WORK/state/runs")" -eq 2 ]
  [ ! -s "$SD_WORK/myservice-log.service.log" ] || { cat "$SD_WORK/myservice-log.service.log"; return 1; }
  sd_exit
}

# slow_logger NAME: a logger folder whose logger takes 4 KiB a millisecond, so that the ring
# and its pipe stay full while the service writes faster; it ends at the end of its input, and
# at a TERM after writing out what it has read.
slow_logger() {
  mkdir "$SD_WORK/log/$1"
  cat > "$SD_WORK/log/$1/run" << EOF2
#!/bin/sh
exec $PERL -e '\$SIG{TERM} = sub { \$stop = 1 };
  open(my \$out, ">>", "received") or die "received: \$!\\n";
  while (!\$stop) {
    my \$n = sysread(STDIN, my \$block, 4096);
    if (!defined \$n) { next if \$!{EINTR}; die "read: \$!\\n" }
    last if \$n == 0;
    syswrite(\$out, \$block) == \$n or die "write: \$!\\n";
    select(undef, undef, undef, 0.001);
  }'
EOF2
  chmod +x "$SD_WORK/log/$1/run"
}

@test "systemd, fanrelay's recipe: a KILL of fanrelay loses at most what its ring held, each logger one gap at most" {
  install_recipe fanrelay
  loggers a
  slow_logger s
  local received=("$SD_WORK/log/a/received" "$SD_WORK/log/s/received") f t
  sd_boot
  sctl start myservice-log.service
  sctl start myservice.service
  wait_for lines_reach 100000 "${received[@]}"
  t=$(date +%s.%N)
  sctl kill --kill-whom=main --signal=KILL myservice-log.service
  # ExitType=cgroup: the unit ends once the loggers have read their pipes out, and is started
  # again.
  wait_for restarted_times myservice-log.service 1
  echo "# back $(seconds_since "$t") s after the KILL" >&3
  note_lines "${received[1]}"
  wait_for grown "${received[@]}"
  sctl stop myservice.service
  wait_for last_line_came "${received[@]}"
  # Where bytes were lost, the head of a line may be joined to the tail of a later one.
  for f in "${received[@]}"; do
    TORN_OK=1 check_lines "$f"
    echo "# ${f#"$SD_WORK/log/"}: $checked" >&3
    [[ "$checked" =~ \ gaps=[01]\ missing_bytes=([0-9]+)\ torn=[01]$ ]] || return 1
    [ "${BASH_REMATCH[1]}" -le 65536 ] || return 1
  done
  sctl stop myservice-log.socket myservice-log.service
  stopped_clean myservice-log.service
  sd_exit
}

@test "systemd, penwell's recipe: a restart of penwell and a rotation of its file, lines in order" {
  install_recipe penwell
  local log=$SD_WORK/log/current.log t
  sd_boot
  sctl start myservice-log.service
  sctl start myservice.service
  wait_for lines_reach 20000 "$log"
  note_lines "$log"
  t=$(date +%s.%N)
  sctl restart myservice-log.service
  echo "# restart of penwell's unit: $(seconds_since "$t") s" >&3
  wait_for grown "$log"
  # A rotation by a move, as logrotate's create mode makes it: penwell follows the name.
  mv "$log" "$log.1"
  wait_for lines_reach 20000 "$log"
  sctl stop myservice.service
  wait_for last_line_came "$log"
  check_lines "$log.1" "$log"
  echo "# $checked" >&3
  # At the restart penwell may drop the block it had read and not yet written.
  [[ "$checked" =~ \ gaps=[01]\ missing_bytes=([0-9]+)$ ]] || return 1
  [ "${BASH_REMATCH[1]}" -le 65536 ]
  sctl stop myservice-log.socket myservice-log.service
  stopped_clean myservice-log.service
  sd_exit
}
