#!/usr/bin/env bats
# The systemd recipes of examples/systemd/ as shipped, under a real systemd of the test's own
# (tests/systemd.bash), with the paths swapped for the build's and the service replaced by one
# that writes numbered lines as fast as it can through StandardOutput=fd: (its standard output
# is the FIFO of the socket unit): fanrelay's recipe through restarts of fanrelay and of the
# service, a KILL of fanrelay, and the stop; penwell's through a restart and a rotation.
# Each test needs root, systemd, util-linux and cgroup2, and skips without them.

load helpers
load systemd
load recipes

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
  need_systemd
  mkdir -p "$SD_WORK/log" "$SD_WORK/state"
}

teardown() {
  [ -z "${SD_KEEP:-}" ] || cp -r "$SD_WORK" "$SD_KEEP"
  sd_cleanup
}

@test "systemd, fanrelay's recipe: ready at its start; every line once and in order through restarts of both units; a clean stop" {
  install_recipe fanrelay
  loggers a b
  local received=("$SD_WORK/log/a/received" "$SD_WORK/log/b/received") f i t
  sd_boot
  # Type=notify: the start returns once fanrelay has said READY=1, after its loggers started.
  sctl start myservice-log.service
  [ "$(sd_show myservice-log.service Result)" = success ]
  [ "$(sd_show myservice-log.service ActiveState)" = active ]
  for f in "${received[@]}"; do wait_for test -e "$f"; done   # (made as each logger starts)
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
