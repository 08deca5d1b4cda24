#!/usr/bin/env bats
# Black-box tests of penwell. penwell does not end at the end of its input, so each test
# starts it in the background and stops it with a signal.

load penwell

FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
# Raises SIGHUP right after the first write(2) that fails; built with the tests.
HUP_SHIM=$BIN/../lib/hup_after_failed_write.so

# Prefixes that start a command the way a hostile parent would: with the listed signals
# ignored ("INT,QUIT"), or with O_NONBLOCK set on standard input (0) or output (1).
ignoring=(perl -e '$SIG{$_} = "IGNORE" for split /,/, shift; exec @ARGV or die "exec: $!\n"')
nonblocking=(perl -MFcntl -e '$h = shift() ? *STDOUT : *STDIN;
  fcntl($h, F_SETFL, fcntl($h, F_GETFL, 0) | O_NONBLOCK) or die "fcntl: $!\n";
  exec @ARGV or die "exec: $!\n"')

# none_pending PID: no signal waits to be delivered to the process.
none_pending() {
  [ "$(grep -c '^\(Sig\|Shd\)Pnd:[[:space:]]*0*$' "/proc/$1/status")" -eq 2 ]
}

# no_descriptor_on FILE: penwell holds no descriptor on FILE.
no_descriptor_on() { [ -z "$(find "/proc/$pid/fd" -lname "$PWD/$1" 2> /dev/null)" ]; }

# start_traced INJECTION COMMAND...: runs the command (penwell $PWD/log, perhaps behind a
# wrapper that execs it) in the background under strace, which tampers with the calls named
# in INJECTION when they concern $PWD/log or $PWD/log.1, where the log is moved to (those
# calls are listed in "trace"); input from the FIFO "in" (descriptor 5), standard error in
# "err". pid is penwell's own; job is the tracer, whose status is penwell's.
start_traced() {
  local injection=$1
  shift
  mkfifo in
  strace -qq -o trace -P "$PWD/log" -P "$PWD/log.1" -e inject="$injection" "$@" < in 2> err &
  job=$!
  exec 5<> in
  wait_for traced_pid
}

@test "usage: fatal line, an empty line, status 1, no file" {
  run penwell
  [ "$status" -eq 1 ]
  printf 'inkmark: fatal error: usage: penwell filename\n\n' > want
  penwell 2> got || true
  cmp want got
  [ "$(find . -mindepth 1 | sort)" = "$(printf './got\n./want')" ]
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

@test "README's rotation example, run as written: penwell alone gets SIGHUP; the service goes on" {
  # The two command lines of the example, with the log in this directory and a myservice that
  # writes a line every 20 ms until the file "stop" appears, then writes "last" and ends.
  sed -n 's|^    \$ \(.*\)|\1|p' "$TESTS/../README.md" | grep -A 1 '| penwell ' > example
  [ "$(wc -l < example)" -eq 2 ]
  sed -i "s|/var/log/|$PWD/|g" example
  myservice() {
    local i=0
    while [ ! -e stop ]; do echo "line $((i += 1))"; sleep 0.02; done
    echo last
  }
  service_stop=$PWD/stop
  eval "$(sed -n 1p example)"
  pid=$! job=$!
  wait_for test -s myservice.log
  eval "$(sed -n 2p example)"
  wait_for test -s myservice.log
  touch stop
  wait_for grep -q '^last$' myservice.log
  stop_with TERM
  # Nothing lost or doubled across the move: the two files hold one unbroken count.
  cat myservice.log.1 myservice.log > all
  [ "$(tail -n 1 all)" = last ]
  [ "$(head -n -1 all)" = "$(seq -f 'line %g' 1 "$(($(wc -l < all) - 1))")" ]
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
  wait_for fifo_empty in   # read, so its handlers are in place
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
  # At 60 times speed a pause of 60 seconds takes one second: three tries, at 0, 60 and 120
  # seconds, take at least two seconds (a busy machine only makes them later).
  local began
  began=$(date +%s%N)
  LD_PRELOAD=$FAKETIME_LIB FAKETIME="+0 x60" penwell missing/log < in 2> err &
  pid=$! job=$!
  exec 5> in
  wait_for line_count_is err 3
  [ $(($(date +%s%N) - began)) -ge 1900000000 ]
  [ "$(sort -u err)" = "inkmark: warning: Error opening the output file, pausing: No such file or directory" ]
  stop_with TERM

  # At 6 times speed a pause takes ten seconds: a SIGHUP makes the next try at once.
  LD_PRELOAD=$FAKETIME_LIB FAKETIME="+0 x6" penwell missing/log < in 2> err &
  pid=$! job=$!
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
  pid=$! job=$!
  wait_for line_count_is err 1
  local start=$SECONDS
  stop_with TERM
  [ $((SECONDS - start)) -le 2 ]
}

@test "a second SIGHUP cuts short the pause of an open that a first SIGHUP started" {
  # The first SIGHUP's open fails (the directory is gone) and pauses inside the handler, where
  # SIGHUP is held back by the system; the second must still make the open happen at once,
  # not after the 60-second pause.
  mkdir dir
  start_penwell dir/log
  printf 'one\n' >&5
  wait_for size_is dir/log 4
  rm -r dir
  kill -HUP "$pid"
  wait_for line_count_is err 1
  mkdir dir
  kill -HUP "$pid"
  wait_for test -e dir/log
  printf 'two\n' >&5
  wait_for size_is dir/log 4
  stop_with TERM
  [ "$(cat dir/log)" = two ]
  [ "$(cat err)" = "inkmark: warning: Error opening the output file, pausing: No such file or directory" ]
}

@test "hostile starts: closed descriptors, ignored or blocked signals, non-blocking input" {
  # How penwell is started (in the background) | signals that must leave it running | the
  # signal that stops it | what the log holds after "one" was sent. Whatever the start, the
  # log must not take descriptor 0, 1 or 2, where warnings or input would meet it.
  local how keep stop want s fd
  while IFS='|' read -r how keep stop want; do
    rm -f in log err
    mkfifo in
    eval "$how &"
    pid=$! job=$!
    exec 5<> in
    wait_for test -e log
    for s in $keep; do kill -"$s" "$pid"; done
    printf 'one\n' >&5
    printf '%b' "$want" > want
    wait_for size_is log "$(stat -c %s want)"
    # Every signal sent has been taken, none is held back.
    wait_for none_pending "$pid" || { echo "$how: $(grep Pnd "/proc/$pid/status")"; return 1; }
    for fd in 0 1 2; do
      [ "$(readlink "/proc/$pid/fd/$fd")" != "$PWD/log" ] ||
        { echo "$how: the log took descriptor $fd"; return 1; }
    done
    stop_with "$stop" || { echo "$how: did not stop on $stop with status 0"; return 1; }
    exec 5>&-
    cmp want log
    [ ! -s err ]
  done <<'ROWS'
penwell log <&- 2> err||TERM|
penwell log < in >&- 2> err||TERM|one\n
penwell log < in 2>&-||TERM|one\n
"${ignoring[@]}" INT,QUIT penwell log < in 2> err|QUIT|INT|one\n
"${blocking[@]}" penwell log < in 2> err|HUP|TERM|one\n
"${blocking[@]}" penwell log < in 2> err|HUP|INT|one\n
"${nonblocking[@]}" 0 penwell log < in 2> err||TERM|one\n
ROWS
}

@test "failing syncs and closes (strace): one warning each, no retry, and signals act at once" {
  need_strace
  # Calls made to fail (only those on log and log.1) | penwell's standard error | the signal
  # sent once "one" is in the log | the warnings expected at the end, ";" between them ("-":
  # none) | the log after "two" was sent and SIGTERM ended penwell.
  # A failed sync or close is reported once and not tried again, so there is nothing to
  # pause for, whether it fails once or for ever: SIGTERM and SIGINT end penwell at once, and
  # SIGHUP, sent after log was moved to log.1, opens a new log at once, which gets "two" (and
  # the stop's own sync, which fails too where the failure lasts, its own warning). At once
  # means well within the 60-second pause that a retry would take. An open that fails just as
  # a SIGHUP opens the file (strace raises it right after the call) leaves nothing to warn
  # about or wait for. strace injects error numbers as given: 600 has no text of its own.
  # With standard error closed at the start, the warning goes nowhere, not into the log.
  local sync='Error syncing the file, pausing: Input/output error'
  local injection stderr sig warnings want msgs
  while IFS='|' read -r injection stderr sig warnings want; do
    rm -f in log log.1 err trace
    start_traced "$injection" sh -c "exec penwell \"\$0\" $stderr" "$PWD/log"
    wait_for test -e log
    printf 'one\n' >&5
    wait_for size_is log 4
    case $sig in
      TERM|INT)
        stop_with "$sig" || { echo "$injection: did not stop at once with status 0"; return 1; }
        ;;
      *)
        if [ "$sig" = HUP ]; then
          mv log log.1
          kill -HUP "$pid"
        fi
        wait_for grep -q INJECTED trace
        printf 'two\n' >&5
        printf '%b' "$want" > want
        wait_for size_is log "$(stat -c %s want)"
        stop_with TERM
        ;;
    esac
    exec 5>&-
    printf '%b' "$want" | cmp - log || { echo "$injection: log differs"; return 1; }
    [ "$sig" != HUP ] || [ "$(cat log.1)" = one ] || { echo "$injection: log.1 differs"; return 1; }
    : > want
    if [ "$warnings" != - ]; then
      IFS=';' read -r -a msgs <<< "${warnings//SYNC/$sync}"
      printf 'inkmark: warning: %s\n' "${msgs[@]}" > want
    fi
    cmp want err || { echo "$injection, $sig: $(cat err)"; return 1; }
  done <<'ROWS'
fsync:error=EIO:when=1||HUP|SYNC|two\n
fsync:error=600:when=1||HUP|Error syncing the file, pausing: Unknown error 600|two\n
fsync:error=EIO||HUP|SYNC;SYNC|two\n
fsync:error=EIO:when=1||TERM|SYNC|one\n
fsync:error=EIO||TERM|SYNC|one\n
fsync:error=EIO:when=1||INT|SYNC|one\n
fsync:error=EIO||INT|SYNC|one\n
close:error=EIO:when=1||HUP|Error closing the file, pausing: Input/output error|two\n
close:error=EIO:when=1||TERM|Error closing the file, pausing: Input/output error|one\n
openat:error=ENOENT:when=1:signal=SIGHUP||-|-|one\ntwo\n
fsync:error=EIO:when=1|2>&-|HUP|-|two\n
ROWS
}

@test "a SIGHUP right after a failed write: the warning shows the write's error; the retry comes at once" {
  # The shim raises SIGHUP between the failed write and penwell's look at errno; the handler
  # syncs (EINVAL: /dev/full cannot be synced), closes and reopens /dev/full meanwhile. The
  # file was reopened before the pause began, so the write is tried again at once (and fails
  # again, with no SIGHUP this time) instead of a minute later.
  [ -e "$HUP_SHIM" ]
  mkfifo in
  ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=$HUP_SHIM penwell /dev/full < in 2> err &
  pid=$! job=$!
  exec 5> in
  printf 'x' >&5
  wait_for line_count_is err 2
  stop_with TERM
  printf "inkmark: warning: Can't write, pausing: No space left on device\n%.0s" 1 2 | cmp - err
}

@test "a FIFO whose reader goes away: a warning, not the end; the block goes to the next reader" {
  mkfifo out
  cat out > got1 &
  reader=$!
  start_penwell out
  printf 'one\n' >&5
  wait_for size_is got1 4
  kill "$reader"
  wait "$reader" || true
  printf 'two\n' >&5
  wait_for grep -q "^inkmark: warning: Can't write, pausing: Broken pipe$" err
  kill -HUP "$pid"
  # The next reader comes once penwell has closed its old end and waits in the open: one that
  # came before would see the end of its input as that end is closed, and go.
  wait_for no_descriptor_on out
  cat out > got2 &
  reader=$!
  wait_for size_is got2 4
  stop_with TERM
  [ "$(cat got2)" = two ]
  [ "$(wc -l < err)" -eq 1 ]
}
