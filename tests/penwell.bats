#!/usr/bin/env bats
# Black-box tests of penwell. penwell does not end at the end of its input, so each test
# starts it in the background and stops it with a signal.

load helpers

FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1

setup() {
  cd "$BATS_TEST_TMPDIR"
}

teardown() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  [ -n "${mnt:-}" ] && umount "$mnt" 2> /dev/null
  return 0
}

# start_penwell ARGS...: runs penwell in the background with its input from the FIFO "in"
# (held open on descriptor 5) and its standard error in "err".
start_penwell() {
  mkfifo in
  penwell "$@" < in 2> err &
  pid=$!
  exec 5> in
}

# stop_with SIGNAL: sends the signal and checks that penwell exits with status 0 at once.
stop_with() {
  kill -"$1" "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ]
}

@test "usage: fatal line, an empty line, status 1, no file" {
  run penwell
  [ "$status" -eq 1 ]
  printf 'inkmark: fatal error: usage: penwell filename\n\n' > want
  penwell 2> got || true
  cmp want got
  [ -z "$(ls | grep -v -x -e want -e got)" ]
}

@test "appends without truncating; the first argument names the file; mode is 0666 less the umask" {
  printf 'old\n' > existing
  start_penwell existing ignored more
  printf 'new\n' >&5
  wait_for size_is existing 8
  stop_with TERM
  [ "$(cat existing)" = "$(printf 'old\nnew')" ]
  [ ! -e ignored ]

  rm in
  (umask 027; start_penwell fresh; printf 'x' >&5; wait_for size_is fresh 1; stop_with INT)
  [ "$(stat -c %a fresh)" = 640 ]
}

@test "rotation: the file moved away, SIGHUP, and later input goes to a new file" {
  start_penwell log
  seq 1 1000 >&5
  wait_for size_is log "$(seq 1 1000 | wc -c)"
  mv log log.1
  kill -HUP "$pid"
  wait_for test -e log
  seq 1001 2000 >&5
  wait_for size_is log "$(seq 1001 2000 | wc -c)"
  stop_with TERM
  [ "$(cat log.1)" = "$(seq 1 1000)" ]
  [ "$(cat log)" = "$(seq 1001 2000)" ]
  [ ! -s err ]
}

@test "the end of input does not end it; a new writer's input is appended; SIGTERM exits 0" {
  start_penwell log
  printf 'one\n' >&5
  exec 5>&-
  wait_for size_is log 4
  sleep 1.5
  kill -0 "$pid"
  printf 'two\n' > in
  wait_for size_is log 8
  stop_with TERM
  [ "$(cat log)" = "$(printf 'one\ntwo')" ]
}

@test "files that cannot be synced count as synced: penwell /dev/null stops on SIGTERM" {
  start_penwell /dev/null
  printf 'data\n' >&5
  sleep 0.3
  stop_with TERM
  [ ! -s err ]
}

@test "a full disk: the write waits, and after space is freed the file holds exactly the input" {
  mnt=$BATS_TEST_TMPDIR/mnt
  mkdir "$mnt"
  mount -t tmpfs -o size=128k tmpfs "$mnt" 2> /dev/null || {
    mnt=
    skip "mounting a small tmpfs needs root"
  }
  head -c 100000 /dev/zero > "$mnt/filler"
  seq 1 20000 > input   # about 108 kB: more than the space left
  start_penwell "$mnt/log"
  cat input >&5 &   # penwell stops reading while the write waits
  wait_for grep -q "^inkmark: warning: Can't write, pausing: No space left on device$" err
  rm "$mnt/filler"
  kill -HUP "$pid"
  wait_for size_is "$mnt/log" "$(stat -c %s input)"
  stop_with TERM
  cmp input "$mnt/log"
}

@test "retries come every 60 seconds; SIGHUP tries at once; SIGTERM exits at once (faketime)" {
  [ -e "$FAKETIME_LIB" ] || skip "libfaketime is not installed (Debian package faketime)"
  # A sanitizer build would refuse to run with a library preloaded ahead of its runtime.
  export ASAN_OPTIONS=verify_asan_link_order=0
  mkfifo in
  # At 60 times speed a pause of 60 seconds takes one second.
  LD_PRELOAD=$FAKETIME_LIB FAKETIME="+0 x60" penwell missing/log < in 2> err &
  pid=$!
  exec 5> in
  sleep 3.5
  local n
  n=$(grep -c '^inkmark: warning: Error opening the output file, pausing: No such file or directory$' err)
  [ "$n" -ge 3 ] && [ "$n" -le 5 ]
  [ "$(wc -l < err)" -eq "$n" ]
  stop_with TERM

  # At 6 times speed a pause takes ten seconds: a SIGHUP makes the next try at once.
  LD_PRELOAD=$FAKETIME_LIB FAKETIME="+0 x6" penwell missing/log < in 2> err &
  pid=$!
  wait_for line_count_is err 1
  mkdir missing
  kill -HUP "$pid"
  wait_for test -e missing/log
  printf 'late\n' >&5
  wait_for size_is missing/log 5
  stop_with TERM
  [ "$(wc -l < err)" -eq 1 ]

  # SIGTERM in the middle of a ten-second pause ends the program at once.
  LD_PRELOAD=$FAKETIME_LIB FAKETIME="+0 x6" penwell missing2/log < in 2> err &
  pid=$!
  wait_for line_count_is err 1
  local start=$SECONDS
  stop_with TERM
  [ $((SECONDS - start)) -le 2 ]
}
