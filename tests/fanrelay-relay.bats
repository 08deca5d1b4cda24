#!/usr/bin/env bats
# fanrelay's copy: every byte to every logger, in order, at the pace of the slowest; the end of
# the input and the stop signals; a hostile environment.

load fanrelay

@test "every logger receives every byte; no argument scans the current directory; each is stopped once" {
  for d in a b c; do logger $d; done
  seq 1 100000 > input
  start
  cat input >&5
  finish
  for d in a b c; do cmp input "work/$d/received"; done
  # The stop commands are started newest first, but run side by side: they may end in any
  # order.
  printf '%s\n' a b c > want
  sort svc.log | cmp want -
  run ! grep -q '^fanrelay' err
  [ ! -s out ]
  nothing_left
}

@test "which entries are loggers; names that begin with - go as ./name" {
  # Expected from the naming rules: hidden entries and "supervise" are skipped, case and
  # suffixes count, links are followed, one output per directory, however reached.
  for d in .x supervise supervise2 Supervise -dash; do logger "$d"; done
  mkdir elsewhere
  logger ../elsewhere/target
  logger ../elsewhere/shared
  ln -s ../elsewhere/target work/link
  ln -s ../elsewhere/shared work/two1
  ln -s ../elsewhere/shared work/two2
  ln -s ../elsewhere/none work/dangling
  touch work/file
  start
  printf 'line\n' >&5
  finish
  sort svc.log > got
  # shellcheck disable=SC2012 # the one read first
  first_two=$(cd work && ls -f | awk '/^two/ { print; exit }')
  printf '%s\n' ./-dash Supervise link supervise2 "$first_two" | sort > want
  cmp want got
  for d in work/-dash work/Supervise work/supervise2 elsewhere/target elsewhere/shared; do
    [ "$(cat "$d/received")" = line ]
  done
  [ ! -e work/.x/received ]
  [ ! -e work/supervise/received ]
}

@test "stop signals: reading stops, what was read reaches every logger, then all stop" {
  seq 1 200000 > input
  for sig in TERM INT QUIT TERMx2; do
    rm -rf work in svc.log && mkdir work
    logger fast
    logger slow "until [ -e ../go ]; do sleep 0.05; done; $APPEND"
    start
    cat input >&5 2> /dev/null &
    wait_for test -s work/fast/received
    kill -"${sig%x2}" "$pid"
    if [ "$sig" = TERMx2 ]; then kill -TERM "$pid"; fi
    touch work/go
    finish
    cmp work/fast/received work/slow/received
    size=$(stat -c %s work/fast/received)
    [ "$size" -gt 0 ]
    [ "$size" -lt "$(stat -c %s input)" ]
    # A prefix of the input; a line cut short by the stop gets its newline.
    cmp -n $((size - 1)) input work/fast/received
    [ "$(tail -c 1 work/fast/received | od -An -c | tr -d ' ')" = '\n' ]
    [ "$(wc -l < svc.log)" -eq 2 ]
  done
}

@test "a slow logger holds back the input without losing bytes for the others" {
  logger fast
  logger slow "until [ -e ../go ]; do sleep 0.05; done; $APPEND"
  seq 1 300000 > input   # about 2 MB
  start
  cat input >&5 &
  writer=$!
  wait_for test -s work/fast/received
  # Only what fits in the ring and the pipes goes on while the slow one does not read: a
  # window in which more must not arrive (a slow machine only sends less).
  sleep 1
  [ "$(stat -c %s work/fast/received)" -lt 500000 ]
  touch work/go
  wait "$writer"
  finish
  cmp input work/fast/received
  cmp input work/slow/received
}

@test "a stream that stops mid-line gets a newline before the stop" {
  logger a
  start
  printf 'whole\npartial' >&5
  finish
  [ "$(cat work/a/received)" = "$(printf 'whole\npartial\n')" ]
  printf 'whole\npartial\n' | cmp - work/a/received
}

@test "once input has ended, a logger that takes nothing is given up and the others are delivered (fast clock)" {
  fast_clock
  logger fast
  logger stuck 'exec sleep 1000'   # never reads
  seq 1 100000 > input             # more than its pipe and the ring hold
  start
  cat input >&5 2> /dev/null &
  wait_for test -s work/fast/received
  kill -TERM "$pid"
  finish
  [ "$(errors)" = 'fanrelay: Error: Giving up on stalled reader stuck' ]
  size=$(stat -c %s work/fast/received)
  cmp -n $((size - 1)) input work/fast/received   # and the cut line gets its newline
  nothing_left
}

@test "a read error on standard input is said, and ends the reading as its end does; the end itself is silent" {
  logger a
  printf 'x\n' > input
  : > writable
  # how standard input is opened | what the logger receives | the line on standard error
  while IFS='|' read -r how want said; do
    rm -f work/a/received svc.log
    eval "(cd work && exec \"\$BIN/fanrelay\" $how 2> ../err)" || { echo "$how: exit $?"; cat err; return 1; }
    [ "$(errors)" = "$said" ] || { echo "$how: $(cat err)"; return 1; }
    [ "$(cat work/a/received 2> /dev/null)" = "$want" ] || { echo "$how: received"; return 1; }
    # (Asked again when its supervise did not listen yet.)
    [ "$(sort -u svc.log)" = a ] || { echo "$how: stopped $(cat svc.log)"; return 1; }
    nothing_left
  done <<'ROWS'
< /||fanrelay: Error: Could not read standard input: Is a directory
0> ../writable||fanrelay: Error: Could not read standard input: Bad file descriptor
< /dev/null||
< ../input|x|
ROWS
}

@test "standard input gets its status flags back" {
  logger a
  seq 1 1000 > input
  exec 6< input
  (cd work && exec "$BIN/fanrelay" <&6 2> ../err)
  flags=$(awk '/^flags/ { print $2 }' "/proc/$$/fdinfo/6")
  exec 6<&-
  [ $((0$flags & 04000)) -eq 0 ]   # O_NONBLOCK
  cmp input work/a/received
}

# nonblocking_at PID FD: the open file behind descriptor FD of process PID is non-blocking.
nonblocking_at() {
  local flags
  flags=$(awk '/^flags/ { print $2 }' "/proc/$1/fdinfo/$2") || return 2
  [ $((0$flags & 04000)) -ne 0 ]   # O_NONBLOCK
}

# reads_own_description PID: fanrelay reads a description of its own on its input's FIFO, not
# descriptor 0, whose open file stays blocking.
reads_own_description() {
  local fd
  for fd in /proc/"$1"/fd/*; do
    fd=${fd##*/}
    [ "$fd" != 0 ] && [ "/proc/$1/fd/$fd" -ef "/proc/$1/fd/0" ] && nonblocking_at "$1" "$fd" &&
      ! nonblocking_at "$1" 0 && return 0
  done
  return 1
}

@test "a FIFO shared with its writer stays blocking, also after a KILL: nothing written is lost" {
  # One open file of a FIFO given both to fanrelay and to the writer, as systemd gives a
  # ListenFIFO= FIFO. A writer whose open file turned non-blocking would fail with EAGAIN
  # once the FIFO is full: while no fanrelay reads it, between a KILL and the next start.
  logger a
  mkfifo shared
  exec 6<> shared
  (cd work && exec "$BIN/fanrelay" 0<&6 6<&- 2> ../err) &
  pid=$!
  wait_for reads_own_description "$pid"
  seq 1 1000 >&6
  wait_for line_count_is work/a/received 1000
  kill -9 "$pid"
  wait "$pid" || true
  pid=
  wait_for none_left_now
  run ! nonblocking_at $$ 6
  # Far more than the FIFO holds, written while nobody reads it.
  seq 1001 300000 >&6 &
  writer=$!
  wait_for eval '! fifo_empty shared'
  (cd work && exec "$BIN/fanrelay" 0<&6 6<&- 2> ../err) &
  pid=$!
  wait "$writer"
  wait_for line_count_is work/a/received 300000
  kill -TERM "$pid"
  wait "$pid"
  pid=
  exec 6<&-
  seq 1 300000 | cmp - work/a/received
  [ -z "$(errors)" ]
  nothing_left
}

@test "a writer that has gone before fanrelay opens its own open file: the end of the input is still seen" {
  need_strace
  logger a
  # The open of its own is held back until the writer has written and gone: a FIFO opened
  # after its last writer left is not told of that writer's hang-up.
  # LeakSanitizer cannot work under ptrace, and would fail a sanitizer build's exit.
  START_ENV="ASAN_OPTIONS=detect_leaks=0" \
    START_WITH="strace -o /dev/null -P /proc/self/fd/0 -e trace=openat -e inject=openat:delay_enter=300000" start
  tracer=$pid
  wait_for eval 'relay=$(pgrep -P "$tracer" -x fanrelay)'
  printf 'x\n' >&5
  # (A fanrelay that never ends is ended here: ended by teardown, strace would leave it.)
  finish || { kill -9 "$relay"; return 1; }
  [ "$(cat work/a/received)" = x ]
  [ -z "$(errors)" ]
  nothing_left
}

@test "where its input cannot be opened anew, fanrelay reads descriptor 0 non-blocking and gives its flags back" {
  need_strace
  logger a
  mkfifo shared
  exec 6<> shared
  # LeakSanitizer cannot work under ptrace, and would fail a sanitizer build's exit.
  (cd work && ASAN_OPTIONS=detect_leaks=0 exec strace -o /dev/null -P /proc/self/fd/0 -e trace=openat \
    -e inject=openat:error=EACCES "$BIN/fanrelay" 0<&6 6<&- 2> ../err) &
  tracer=$!
  wait_for eval 'pid=$(pgrep -P "$tracer" -x fanrelay)'
  seq 1 1000 >&6
  wait_for line_count_is work/a/received 1000
  nonblocking_at $$ 6   # the same open file as fanrelay's descriptor 0: as before
  kill -TERM "$pid"
  wait "$tracer"
  pid=
  run ! nonblocking_at $$ 6
  exec 6<&-
  seq 1 1000 | cmp - work/a/received
  [ -z "$(errors)" ]
  nothing_left
}

@test "signal storms: rescans pile up without a byte lost; a stop always stops" {
  logger a
  logger b
  seq 1 300000 > input
  start
  wait_for running a   # its handlers are in place: until then SIGALRM would end it
  perl -e '$end = time + 3; kill "ALRM", $ARGV[0] while time < $end' "$pid" &
  storm=$!
  timeout 60 cat input >&5
  wait "$storm"
  finish
  cmp input work/a/received
  cmp input work/b/received
}

@test "signal storms: a stop that takes its whole deadline stops under TERM and ALRM (fast clock)" {
  fast_clock
  storm_during_stop   # and in real time in the long suite
}

@test "a stop signal to fanrelay's whole process group reaches fanrelay alone" {
  logger fast
  logger slow "sleep 1; $APPEND"
  seq 1 200000 > input
  START_WITH=setsid start
  cat input >&5 2> /dev/null &
  wait_for test -s work/fast/received
  kill -TERM -- "-$(ps -o pgid= -p "$pid" | tr -d ' ')"
  finish
  cmp work/fast/received work/slow/received
  [ -z "$(errors)" ]
  nothing_left
}

@test "after the end of input, slow readers get the whole stream; one that reads nothing is given up, and still has the drain" {
  # More than a page: a write waits until a whole page has been read.
  perl -e 'printf "%099d\n", $_ for 1 .. 60' > input   # 6,000 bytes
  # name | bytes per read | pause | one-page pipe | total | gate
  reader fast 65536 0 0 6000
  reader k1 1000 0.2 0 6000
  reader page200 200 0.3 1 6000   # a page read in 6 s, longer than the deadline
  reader late 65536 0 1 4096 go   # reads what its pipe held only once it has been given up
  reader never 1 0 1 1 nothing    # never reads
  start
  for d in fast k1 page200 late never; do wait_for test -e "work/$d/ready"; done
  cat input >&5
  exec 5>&-
  wait_for grep -q 'Giving up on stalled reader late' err
  touch work/go
  finish
  for d in fast k1 page200; do cmp input "work/$d/received" || { echo "$d: $(cat err)"; return 1; }; done
  head -c 4096 input | cmp - work/late/received
  [ ! -s work/never/received ]
  [ "$(errors | sort)" = "$(printf 'fanrelay: Error: Giving up on stalled reader %s\n' late never)" ] ||
    { cat err; return 1; }
  nothing_left
}

@test "when the poll arrays cannot grow, the loggers beyond them still receive every byte" {
  # The arrays start with room for 64 descriptors (512 bytes of each kind) and cannot grow:
  # the oldest of 70 loggers are never watched by poll, and must be tried after each wait.
  local i
  for i in $(seq 70); do logger "l$i"; done
  seq 1 50000 > input   # far more than the ring and a pipe hold
  START_ENV="ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=$BIN/../lib/short_realloc.so SHORT_REALLOC_BYTES=512" start
  for i in $(seq 70); do wait_for running "l$i"; done
  timeout 60 cat input >&5 || { echo "the input was not taken"; cat err; return 1; }
  finish 120
  for i in $(seq 70); do cmp input "work/l$i/received" || { echo "l$i"; return 1; }; done
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}
