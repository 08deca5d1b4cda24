#!/usr/bin/env bats
# fanrelay's working directory: which entries are loggers, the rescans, and the descriptors
# each logger costs.

load fanrelay

eval "$(declare -f teardown | sed '1s/teardown/fanrelay_teardown/')"
teardown() {
  fanrelay_teardown
  local m
  for m in ${mounts:-}; do umount "$m" 2> /dev/null; done
  return 0
}

@test "a directory that cannot be entered: one line, status 1, nothing started" {
  logger a
  for arg in missing ""; do
    run fanrelay "$arg" < /dev/null
    [ "$status" -eq 1 ]
    [ "$output" = "fanrelay: Error: Couldn't chdir to $arg" ]
  done
  run fanrelay work extra args < /dev/null   # the first argument names the directory
  [ "$status" -eq 0 ]
  # (svc may warn that it came before the supervise listened: fanrelay then asks again.)
  run ! grep '^fanrelay' <<< "$output"
  [ "$(sort -u svc.log)" = a ]
  [ -d work/a/supervise ]
}

@test "rescans: new loggers start, renamed ones stay, removed ones are ended, exited ones restart" {
  logger a "echo start >> starts; $APPEND"
  logger b
  # A child that fanrelay did not start (it inherits it from the shell that execs it): its
  # exit is the one unknown to fanrelay, and reported. The loggers it ends itself are not.
  printf '#!/bin/sh\nsleep 0.2 &\nexec "$@"\n' > inherit
  chmod +x inherit
  START_WITH=../inherit start
  wait_for running a
  wait_for running b
  logger c "echo start >> starts; $APPEND"
  kill -ALRM "$pid"
  wait_for running c
  printf 'one\n' >&5
  wait_for holds c 4
  wait_for holds b 4          # before b is ended, which would drop what its pipe holds

  mv work/a work/a2           # renamed: the same logger goes on
  mv work/b work/.b           # hidden: no longer a logger, so it is ended
  kill -ALRM "$pid"
  wait_for group_gone "$(cat work/.b/supervise/pid)"
  printf 'two\n' >&5
  wait_for holds a2 8
  [ "$(cat work/.b/received)" = one ]
  [ "$(wc -l < work/a2/starts)" -eq 1 ]
  wait_for holds c 8          # before its logger is ended with its supervise

  c=$(cat work/c/supervise/pid)
  kill -KILL "$c"             # c's supervise ends; its service is left holding the pipe
  wait_for ended "$c"
  # The next rescan collects both exits (b's was fanrelay's own doing) and drops c's; the
  # one after starts c again.
  wait_for rescanned_until line_count_is work/c/starts 2
  wait_for running c
  printf 'three\n' >&5
  wait_for holds c 14
  wait_for rescanned_until grep -q 'Caught exit of unknown process' err
  finish
  [ "$(cat work/a2/received)" = "$(printf 'one\ntwo\nthree')" ]
  # The renamed logger is stopped under the name it has now.
  [ "$(sort svc.log)" = "$(printf 'a2\nc\n')" ]
  [ "$(errors)" = 'fanrelay: Error: Caught exit of unknown process' ]
  nothing_left
}

@test "two logger directories that are mount points share an inode number, and are still two loggers (root)" {
  [ "$(id -u)" -eq 0 ] || skip "the mounts need root"
  no_suite
  mkdir work/a work/b
  # Two tmpfs roots: inode 1 each, on two devices.
  for d in a b; do
    mount -t tmpfs -o mode=0755 tmpfs "work/$d" 2> /dev/null || skip "tmpfs cannot be mounted here"
    mounts="${mounts:-} $BATS_TEST_TMPDIR/work/$d"
  done
  [ "$(stat -c %i work/a)" = "$(stat -c %i work/b)" ] ||
    skip "the two tmpfs roots have different inode numbers here"
  logger a
  logger b
  start
  printf 'one\ntwo\nthree\n' >&5
  for d in a b; do wait_for holds $d 14; done
  finish
  for d in a b; do [ "$(cat work/$d/received)" = "$(printf 'one\ntwo\nthree')" ]; done
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
  for m in $mounts; do umount "$m"; done
  mounts=
}

# limited N LIMIT [HARD]: runs fanrelay in work/ on "x" with descriptors 3 to N held open,
# every other one above 2 closed, and a limit of LIMIT descriptors (its soft limit alone, with
# HARD the hard one). Exits 99 when the limits cannot be set.
limited() {
  (cd work && printf 'x\n' | bash -c '
    for i in $(seq 3 1100); do eval "exec $i>&-"; done
    for i in $(seq 3 "$1"); do eval "exec $i</dev/null"; done
    if [ -n "${3:-}" ]; then
      ulimit -Sn "$2" && ulimit -Hn "$3" || exit 99
    else
      ulimit -n "$2" || exit 99
    fi
    STANDIN_RELEASE_FDS=$1 exec "$BIN/fanrelay"' limited "$@" > ../out 2> ../err)
}

@test "descriptors: no pipe leaves that logger unstarted; any descriptor number can be served; the soft limit raised to the hard one" {
  for d in a b c; do logger $d; done
  # Descriptors up to 1017 held open, and a limit of 1024: the self-pipe gets 1018 and 1019,
  # the directory being read 1020, the first pipe 1021 and 1022 (1021 is closed again), the
  # second 1021 and 1023; the third finds no room.
  limited 1017 1024
  grep '^fanrelay' err > got
  [[ "$(cat got)" =~ ^"fanrelay: Error: Could not create pipe to reader "[abc]$ ]] || { cat err; return 1; }
  [ "$(cat work/*/received | wc -l)" -eq 2 ]
  nothing_left

  # 1,100 descriptors already open: every pipe lies above 1,024.
  rm -rf work && mkdir work
  for d in a b c; do logger $d; done
  status=0
  limited 1100 2048 || status=$?
  [ "$status" -ne 99 ] || skip "cannot raise the descriptor limit"
  [ "$status" -eq 0 ] || { cat err; return 1; }
  [ ! -s err ] || { cat err; return 1; }
  [ "$(cat work/*/received)" = "$(printf 'x\nx\nx')" ]
  nothing_left

  # A soft limit of 1,024 below a hard one of 2,048, with descriptors up to 1017 held open:
  # fanrelay raises its own to the hard one and serves all three, under the stand-ins and
  # under its own supervisor, and its loggers run with the limit it was started with.
  for suite in "" builtin; do
    rm -rf work && mkdir work
    logger a "ulimit -Sn > limit; $APPEND"
    for d in b c; do logger $d; done
    status=0
    FANRELAY_SUPERVISOR=$suite limited 1017 1024 2048 || status=$?
    [ "$status" -ne 99 ] || skip "cannot set a hard descriptor limit of 2,048"
    [ "$status" -eq 0 ] || { echo "${suite:-stand-ins}"; cat err; return 1; }
    [ ! -s err ] || { echo "${suite:-stand-ins}"; cat err; return 1; }
    [ "$(cat work/*/received)" = "$(printf 'x\nx\nx')" ]
    [ "$(cat work/a/limit)" = 1024 ]
    nothing_left
  done
}

# unreadable: fanrelay is started so that every opendir fails while the file no-opendir exists
# in the test's directory (tests/shim/failing_opendir.cpp), as when its working directory
# cannot be read.
unreadable() {
  local shim=$BIN/../lib/failing_opendir.so
  # A sanitizer build would refuse to run with a library preloaded ahead of its runtime.
  if [[ "${START_ENV:-}" == *LD_PRELOAD=* ]]; then
    START_ENV=${START_ENV/LD_PRELOAD=/LD_PRELOAD=$shim:}
  else
    START_ENV="${START_ENV:-} LD_PRELOAD=$shim"
  fi
  START_ENV="$START_ENV ASAN_OPTIONS=verify_asan_link_order=0 FAILING_OPENDIR_WHILE=$BATS_TEST_TMPDIR/no-opendir"
}
# scans_failed N: at least N scans have said that they could not read the directory.
scans_failed() { [ "$(grep -c '^fanrelay: Error: Unable to read directory$' err)" -ge "$1" ]; }
only_unreadable() { [ -z "$(errors | grep -v '^fanrelay: Error: Unable to read directory$')" ] || { cat err; return 1; }; }

@test "an unreadable directory: a supervise that exits is still collected, and started again once it can be read" {
  # Its first run ends once once.go exists; the run started after that reads.
  logger once "[ ! -e ../once.go ] || $APPEND; until [ -e ../once.go ]; do sleep 0.05; done"
  logger a
  START_ENV="SUPERVISE_ONCE=1"
  unreadable
  start
  for d in once a; do wait_for running "$d"; done
  local supervise kept
  supervise=$(cat work/once/supervise/pid)
  kept=$(cat work/a/supervise/pid)
  touch no-opendir work/once.go
  wait_for ended "$supervise"   # a zombie until a scan collects it
  kill -ALRM "$pid"
  wait_for scans_failed 1
  kill -ALRM "$pid"
  wait_for scans_failed 2       # so the first has ended
  [ ! -e "/proc/$supervise" ] || { echo "not collected: $(cat "/proc/$supervise/stat")"; return 1; }
  rm no-opendir
  new_supervise() { [ "$(cat work/once/supervise/pid)" != "$supervise" ]; }
  wait_for rescanned_until new_supervise
  [ "$(cat work/a/supervise/pid)" = "$kept" ]   # the others stay as they were
  printf 'x\n' >&5
  for d in once a; do wait_for holds "$d" 2; done
  finish
  only_unreadable
  nothing_left
}

@test "an unreadable directory: a dropped logger that ignores TERM still gets KILL after its grace (fast clock)" {
  fast_clock
  unreadable
  logger stubborn 'trap "" TERM; exec sleep 1000'
  start
  wait_for running stubborn
  local group
  group=$(cat work/stubborn/supervise/pid)
  mv work/stubborn work/.stubborn
  kill -ALRM "$pid"
  wait_for ended "$group"   # the supervise went with TERM; its logger ignores it
  touch no-opendir
  wait_for rescanned_until group_gone "$group"
  rm no-opendir
  finish
  only_unreadable
  nothing_left
}
