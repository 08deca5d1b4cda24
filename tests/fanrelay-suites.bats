#!/usr/bin/env bats
# fanrelay under the supervision suites s6 (s6-supervise, s6-svc) and runit (runsv, sv),
# chosen with FANRELAY_SUPERVISOR. Each test needs the real suite (Debian packages s6 and
# runit) and skips without it.

load fanrelay

# feed FILE: FILE into fanrelay's input, within a generous deadline: a logger that never
# reads holds back the input for good.
feed() { timeout "${WAIT_SECONDS:-30}" cat "$1" >&5 || { echo "the input was not taken"; cat err; return 1; }; }

# as_log_service: fanrelay run by the suite's own supervisor as the log service in work/svc,
# with the run script of examples/, fed from the FIFO "in", and sent SIGUSR2 by the suite's
# command; its loggers m1 and m3 copy, m2 is the suite's own logger. Every byte reaches each of them in order, and the suite's stop
# of the service stops them all, with what m3 leaves running (under s6, in a process group
# that is not its supervisor's). The supervisor makes supervise/ (and, under s6, event/) in
# fanrelay's directory: neither may become a logger.
as_log_service() {
  mkdir work/svc
  cp "$TESTS/../examples/$FANRELAY_SUPERVISOR/myservice/log/run" work/svc/run
  logger svc/m1
  suite_logger svc/m2
  logger svc/m3 "sleep 1000 &
$APPEND"
  seq 1 100000 > input
  mkfifo in
  (cd work && exec "$SUPERVISOR" svc < ../in > ../out 2> ../err) &
  top=$!
  exec 5> in
  for d in m1 m2 m3; do wait_for up work/svc/$d; done
  feed input
  # The suite's command for SIGUSR2 ends nothing: were fanrelay ended, what its ring and the
  # input's pipe still hold would be lost.
  case $FANRELAY_SUPERVISOR in
    s6) s6-svc -2 work/svc ;;
    runit) sv 2 ./work/svc > /dev/null ;;
  esac
  local size f
  size=$(stat -c %s input)
  for f in m1/received m2/main/current m3/received; do wait_for size_is "work/svc/$f" "$size"; done
  case $FANRELAY_SUPERVISOR in
    s6) s6-svc -dx work/svc ;;
    runit) sv exit ./work/svc > /dev/null ;;
  esac
  wait_for ended "$top"
  wait "$top"
  for f in m1/received m2/main/current m3/received; do cmp input "work/svc/$f"; done
  [ -z "$(errors)" ] || { cat err; return 1; }
  [ ! -s out ]
  for d in m1 m2 m3; do run ! supervised work/svc/$d; done
  if [ "$FANRELAY_SUPERVISOR" = s6 ]; then [ -d work/svc/event ]; fi
  [ ! -e work/svc/event/supervise ] && [ ! -e work/svc/supervise/supervise ]
  nothing_left
}

# killed_mid_stream: the logger of m2 is killed between two parts of the input, and the
# second part is written while it is down: the suite starts it again on the same pipe, and
# neither it nor the others lose a byte.
killed_mid_stream() {
  for d in m1 m2 m3; do logger $d; done
  seq 1 30000 > first
  seq 30001 60000 > second
  start
  for d in m1 m2 m3; do wait_for up work/$d; done
  feed first
  for d in m1 m2 m3; do wait_for holds $d "$(stat -c %s first)"; done
  local victim
  victim=$(service_pid work/m2)
  kill -KILL "$victim"
  feed second
  wait_for restarted work/m2 "$victim"
  finish
  for d in m1 m2 m3; do cat first second | cmp - work/$d/received; done
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

# removed_directory: at the stop, a removed directory's logger (one that ignores TERM, so
# that only a signal to its own process group ends it under s6) is ended directly and a
# renamed one is stopped under its new name; while fanrelay runs, the rescan ends the logger
# of a removed directory.
removed_directory() {
  logger keep
  logger gone "trap '' TERM; exec cat >> received"
  logger renamed
  start
  for d in keep gone renamed; do wait_for up work/$d; done
  printf 'one\n' >&5
  for d in keep gone renamed; do wait_for holds $d 4; done
  mv work/renamed work/renamed2
  remove gone
  finish
  [ "$(errors)" = 'fanrelay: Error: Cannot reach directory, ending reader gone' ] || { cat err; return 1; }
  [ "$(cat work/renamed2/received)" = one ]
  run ! supervised work/renamed2
  nothing_left

  rm -rf work in && mkdir work
  logger keep
  logger gone
  start
  for d in keep gone; do wait_for up work/$d; done
  printf 'one\n' >&5
  wait_for holds gone 4
  remove gone
  kill -ALRM "$pid"
  wait_for none_in gone
  printf 'two\n' >&5
  finish
  [ "$(cat work/keep/received)" = "$(printf 'one\ntwo')" ]
  run ! grep -v -x 'fanrelay: Error: Caught exit of unknown process' <(errors)
  nothing_left
}

# without_stop_command STOP LINES: the stop command is not on the path: the lines name the
# suite's own command, and the logger is ended directly.
without_stop_command() {
  mkdir nostop
  ln -s "/usr/bin/$SUPERVISOR" /usr/bin/cat nostop/
  logger a
  START_ENV="PATH=$BATS_TEST_TMPDIR/nostop" start
  printf 'x\n' >&5
  wait_for holds a 2
  finish
  [ "$(errors)" = "$(printf 'fanrelay: Error: exec of %s failed\nfanrelay: Error: %s failed' "$1" "$1")" ] || { cat err; return 1; }
  nothing_left
}

@test "s6: as the log service, fanrelay takes every byte to three loggers in order" {
  need_suite s6
  as_log_service
}

@test "runit: as the log service, fanrelay takes every byte to three loggers in order" {
  need_suite runit
  as_log_service
}

@test "s6: a logger killed mid-stream is started again by s6; no logger loses a byte" {
  need_suite s6
  killed_mid_stream
}

@test "runit: a logger killed mid-stream is started again by runsv; no logger loses a byte" {
  need_suite runit
  killed_mid_stream
}

@test "s6: a stop right after the start ends and leaves nothing" {
  need_suite s6
  suite_stops_right_after_start 1   # and 10 times in the long suite
}

@test "runit: a stop right after the start ends and leaves nothing" {
  need_suite runit
  suite_stops_right_after_start 1   # and 10 times in the long suite
}

@test "s6: removed and renamed directories' loggers are stopped; nothing is left" {
  need_suite s6
  removed_directory
}

@test "runit: removed and renamed directories' loggers are stopped; nothing is left" {
  need_suite runit
  removed_directory
}

@test "s6: without s6-svc, the lines name it and the logger is ended directly" {
  need_suite s6
  without_stop_command s6-svc
}

@test "runit: without sv, the lines name it and the logger is ended directly" {
  need_suite runit
  without_stop_command sv
}

@test "a logger directory held by another supervisor is never stopped by fanrelay, under each suite" {
  # Each suite's stop command is watched on its way: a spy first on the path notes every call
  # made in work/ (by fanrelay, not by the test) and runs the real one.
  mkdir spy
  PATH="$BATS_TEST_TMPDIR/spy:${PATH#"$TESTS/bin:"}"
  local suite holder stop stop_b other before tried=0
  # suite | its supervisor | its stop command | how fanrelay stops its own logger b
  while IFS='|' read -r suite holder stop stop_b; do
    if [ ! -x "/usr/bin/$holder" ] || [ ! -x "/usr/bin/$stop" ]; then
      echo "# $suite is not installed: its row is left out" >&3
      continue
    fi
    tried=$((tried + 1))
    rm -rf work in other spy/* spy.log && mkdir work
    printf '#!/bin/sh\n[ "$PWD" != "%s/work" ] || echo "${0##*/} $*" >> %s/spy.log\nexec /usr/bin/%s "$@"\n' \
      "$BATS_TEST_TMPDIR" "$BATS_TEST_TMPDIR" "$stop" > "spy/$stop"
    chmod +x "spy/$stop"
    export FANRELAY_SUPERVISOR=$suite
    logger a
    logger b
    # a is held by a supervisor of the test's, up to after fanrelay's end.
    mkfifo other
    (cd work && exec "$holder" a < ../other) &
    other=$!
    exec 6> other
    wait_for supervised work/a
    wait_for up work/a
    before=$(service_pid work/a)
    start
    printf 'one\n' >&5
    wait_for holds b 4
    finish
    [ "$(errors)" = 'fanrelay: Error: Logger directory held by another supervisor: a' ] ||
      { echo "$suite: $(cat err)"; return 1; }
    [ "$(sort -u spy.log)" = "$stop_b" ] || { echo "$suite: $(cat spy.log)"; return 1; }
    kill -0 "$other"
    supervised work/a
    up work/a
    [ "$(service_pid work/a)" = "$before" ]
    [ ! -s work/a/received ]
    [ "$(cat work/b/received)" = one ]
    # The test stops its own.
    case $suite in
      runit) sv exit ./work/a > /dev/null ;;
      *) "$stop" -dx work/a ;;
    esac
    exec 6>&-
    wait_for ended "$other"
    wait "$other" || true
    nothing_left
  done <<'ROWS'
daemontools|supervise|svc|svc -dx b
s6|s6-supervise|s6-svc|s6-svc -dx b
runit|runsv|sv|sv exit ./b
ROWS
  [ "$tried" -gt 0 ] || skip "no supervision suite is installed"
}

# hung_stops_table CLOCK: hung_stops for three loggers under each suite that is installed,
# with the stop command hung for the loggers in the rows of CLOCK ("fast": every logger, whose
# stops then all end at a deadline, which the fast clock shortens; "real": one of the three,
# while the others are stopped as usual, which the fast clock would hurry).
hung_stops_table() {
  local clock suite holder stop hang tried=0
  # clock | suite | its supervisor | its stop command | the loggers whose stop command hangs
  while IFS='|' read -r clock suite holder stop hang; do
    [ "$clock" = "$1" ] || continue
    if [ ! -x "/usr/bin/$holder" ] || [ ! -x "/usr/bin/$stop" ]; then
      echo "# $suite is not installed: its row is left out" >&3
      continue
    fi
    tried=$((tried + 1))
    hung_stops "$suite" "$stop" 3 "$hang" || { echo "in the row of $suite, $hang"; return 1; }
  done <<'ROWS'
fast|daemontools|supervise|svc|all
fast|s6|s6-supervise|s6-svc|all
fast|runit|runsv|sv|all
real|daemontools|supervise|svc|l2
real|s6|s6-supervise|s6-svc|l1
real|runit|runsv|sv|l3
ROWS
  [ "$tried" -gt 0 ] || skip "no supervision suite is installed"
}

@test "stop commands that all hang are killed at their deadline and their loggers ended, under each suite (fast clock)" {
  fast_clock
  hung_stops_table fast
}

@test "a stop command that hangs for one of three loggers is killed and that logger ended, under each suite" {
  hung_stops_table real
}

@test "an unknown suite: one line, status 1, before the directory is entered or a logger started" {
  logger a
  # value | argument: the suite is checked first, also where the directory is missing
  while IFS='|' read -r value arg; do
    run env FANRELAY_SUPERVISOR="$value" "$BIN/fanrelay" "$arg" < /dev/null
    [ "$status" -eq 1 ] || { echo "$value: status $status"; return 1; }
    [ "$output" = "fanrelay: Error: Unknown supervision suite $value" ] || { echo "$output"; return 1; }
  done <<'ROWS'
bogus|work
S6|work
runit |missing
supervise|missing
ROWS
  [ ! -e work/a/supervise ]
  # The default suite by its name (an empty value, in the unit test): the stand-ins.
  run env FANRELAY_SUPERVISOR=daemontools "$BIN/fanrelay" work < /dev/null
  [ "$status" -eq 0 ]
  run ! grep '^fanrelay' <<< "$output"
  [ "$(sort -u svc.log)" = a ]
  nothing_left
}
