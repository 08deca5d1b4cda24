# Shared by the systemd*.bats files: the recipes of examples/systemd/ installed for a systemd
# of the test's own (systemd.bash), the loggers they serve, and the check of the numbered
# lines that the service wrote (numbered-lines.pl).

PERL=/usr/bin/perl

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
