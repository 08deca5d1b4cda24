#!/usr/bin/env bats
# The long run of fanrelay's systemd recipe (tests/systemd.bats has the quick ones): a dozen
# restarts of fanrelay's unit and three of the service, and two KILLs of fanrelay, while the
# service writes numbered lines as fast as it can, with the shipped multilog logger beside
# two of the tests'.

load helpers
load systemd
load recipes

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
  need_systemd
  mkdir -p "$SD_WORK/log" "$SD_WORK/state"
}

teardown() { sd_cleanup; }

# multilog_lines DIR: what multilog kept in DIR, oldest first, without its labels.
multilog_lines() { cat "$1"/@*.s "$1/current" 2> /dev/null | cut -d ' ' -f 2-; }

@test "systemd, long: fanrelay's recipe through a dozen restarts of its unit and three of the service: every line once, in order" {
  [ -x /usr/bin/multilog ] || skip "multilog is not installed (Debian package daemontools)"
  install_recipe fanrelay
  loggers a b
  cp -r "$TESTS/../examples/systemd/fanrelay/log/main" "$SD_WORK/log/main"
  local received=("$SD_WORK/log/a/received" "$SD_WORK/log/b/received") i f
  sd_boot
  sctl start myservice-log.service
  sctl start myservice.service
  note_lines "${received[0]}"
  for i in $(seq 12); do
    wait_for grown "${received[@]}"
    # systemd refuses a sixth start within 10 seconds (StartLimitBurst=): the count is reset.
    sctl reset-failed myservice-log.service myservice.service
    sctl restart myservice-log.service
    if [ $((i % 4)) -eq 0 ]; then sctl restart myservice.service; fi
    note_lines "${received[0]}"
  done
  wait_for grown "${received[@]}"
  sctl stop myservice.service
  for f in "${received[@]}"; do wait_for all_received "$f"; done
  echo "# $checked" >&3
  sctl stop myservice-log.socket myservice-log.service
  stopped_clean myservice-log.service
  [ "$(cat "$SD_WORK/state/runs")" -eq 4 ]
  # multilog keeps ten files of a megabyte: the newest lines, each once and in order.
  multilog_lines "$SD_WORK/log/main/main" > main.lines
  [ -s main.lines ]
  grep -Fxf <(tail -n 1 main.lines) "${received[0]}" > /dev/null
  tail -n "$(wc -l < main.lines)" "${received[0]}" | cmp - main.lines
  sd_exit
}

@test "systemd, long: two KILLs of fanrelay, each costing at most its ring, the unit back each time" {
  install_recipe fanrelay
  loggers a
  slow_logger s
  local received=("$SD_WORK/log/a/received" "$SD_WORK/log/s/received") f k
  sd_boot
  sctl start myservice-log.service
  sctl start myservice.service
  for k in 1 2; do
    note_lines "${received[1]}"
    wait_for grown "${received[@]}"
    sctl kill --kill-whom=main --signal=KILL myservice-log.service
    wait_for restarted_times myservice-log.service "$k"
  done
  note_lines "${received[1]}"
  wait_for grown "${received[@]}"
  sctl stop myservice.service
  wait_for last_line_came "${received[@]}"
  for f in "${received[@]}"; do
    TORN_OK=1 check_lines "$f"
    echo "# ${f#"$SD_WORK/log/"}: $checked" >&3
    [[ "$checked" =~ \ gaps=([012])\ missing_bytes=([0-9]+)\ torn=[012]$ ]] || return 1
    [ "${BASH_REMATCH[2]}" -le $((BASH_REMATCH[1] * 65536)) ] || return 1
  done
  sctl stop myservice-log.socket myservice-log.service
  stopped_clean myservice-log.service
  sd_exit
}
