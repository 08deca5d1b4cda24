#!/usr/bin/env bats
# Black-box tests of fanrelay, with the stand-ins for supervise and svc in tests/bin, and at
# the end with the real supervision toolkit when it is installed. Rescans are asked for with
# SIGALRM instead of waiting for the 5-second timer. Leftover processes are found by their
# working directory: every supervise and logger runs inside work/.

load helpers

setup() {
  cd "$BATS_TEST_TMPDIR"
  mkdir work
  PATH="$TESTS/bin:$PATH"
  export SVC_LOG=$BATS_TEST_TMPDIR/svc.log
}

teardown() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  local p
  for p in $(leftovers); do kill -9 "$p" 2> /dev/null; done
  return 0
}

# leftovers: the processes whose working directory lies inside a logger directory of work/.
leftovers() {
  local p cwd
  for p in /proc/[0-9]*; do
    cwd=$(readlink "$p/cwd" 2> /dev/null) || continue
    case $cwd in "$BATS_TEST_TMPDIR"/work/*) echo "${p#/proc/}" ;; esac
  done
}

nothing_left() {
  wait_for test -z "$(leftovers)" && return 0
  echo "left running:"
  for p in $(leftovers); do echo "$p $(readlink "/proc/$p/cwd"): $(tr '\0' ' ' < "/proc/$p/cmdline")"; done
  return 1
}

# logger NAME [RUN]: a logger directory in work/ whose run script is RUN (by default: append
# the input to NAME/received).
logger() {
  mkdir -p "work/$1"
  printf '#!/bin/sh\n%s\n' "${2:-exec cat >> received}" > "work/$1/run"
  chmod +x "work/$1/run"
}

# start [ARGS]: fanrelay in the background in work/ (or with ARGS), input from the FIFO "in"
# held open on descriptor 5, standard error in "err", with the variables in START_ENV and
# the command in START_WITH before it.
start() {
  mkfifo in
  (cd work && exec ${START_WITH:-} env ${START_ENV:-} "$BIN/fanrelay" "$@" < ../in > ../out 2> ../err) &
  pid=$!
  exec 5> in
}

# finish [SECONDS]: ends the input and checks that fanrelay exits 0 within SECONDS (30).
finish() {
  exec 5>&-
  local i status=0
  for ((i = 0; i < ${1:-30} * 10; i++)); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2> /dev/null && { echo "fanrelay still running"; cat err; return 1; }
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "fanrelay exited $status"; cat err; return 1; }
}

running() { [ -s "work/$1/supervise/pid" ]; }
# group_gone PGID: no live process is left in the process group (zombies do not count).
group_gone() {
  local p
  for p in $(pgrep -g "$1"); do readlink "/proc/$p/cwd" > /dev/null 2>&1 && return 1; done
  return 0
}
holds() { size_is "work/$1/received" "$2"; }
errors() { grep '^fanrelay' err || true; }

@test "every logger receives every byte; no argument scans the current directory; stops go newest first" {
  for d in a b c; do logger $d; done
  seq 1 100000 > input
  start
  cat input >&5
  finish
  for d in a b c; do cmp input "work/$d/received"; done
  # Records are made in the order the directory is read, each at the front of the list.
  (cd work && ls -f | grep -v '^\.' | tac) > want
  cmp want svc.log
  ! grep -q '^fanrelay' err && [ ! -s out ]
  nothing_left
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
  [ -z "$output" ] && [ "$(cat svc.log)" = a ]
  [ -d work/a/supervise ]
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
  first_two=$(cd work && ls -f | grep -m1 '^two')
  printf '%s\n' ./-dash Supervise link supervise2 "$first_two" | sort > want
  cmp want got
  for d in work/-dash work/Supervise work/supervise2 elsewhere/target elsewhere/shared; do
    [ "$(cat "$d/received")" = line ]
  done
  [ ! -e work/.x/received ] && [ ! -e work/supervise/received ]
}

@test "rescans: new loggers start, renamed ones stay, removed ones are ended, exited ones restart" {
  logger a 'echo start >> starts; exec cat >> received'
  logger b
  start
  wait_for running a && wait_for running b
  logger c 'echo start >> starts; exec cat >> received'
  kill -ALRM "$pid"
  wait_for running c
  printf 'one\n' >&5
  wait_for holds c 4

  mv work/a work/a2           # renamed: the same logger goes on
  mv work/b work/.b           # hidden: no longer a logger, so it is ended
  kill -ALRM "$pid"
  wait_for group_gone "$(cat work/.b/supervise/pid)"
  printf 'two\n' >&5
  wait_for holds a2 8
  [ "$(cat work/.b/received)" = one ]
  [ "$(wc -l < work/a2/starts)" -eq 1 ]

  pkill -f "cat" -P "$(cat work/c/supervise/pid)"  # c's service ends, so does its supervise
  wait_for test ! -s work/c/supervise/pid
  kill -ALRM "$pid"           # collects both exits (b's belongs to no output) and drops c's
  wait_for grep -q 'Caught exit of unknown process' err
  kill -ALRM "$pid"           # starts c again
  wait_for line_count_is work/c/starts 2
  wait_for running c
  printf 'three\n' >&5
  wait_for holds c 14
  finish
  [ "$(cat work/a2/received)" = "$(printf 'one\ntwo\nthree')" ]
  # The renamed logger is stopped under the name it has now.
  [ "$(sort svc.log)" = "$(printf 'a2\nc\n')" ]
  [ "$(errors)" = 'fanrelay: Error: Caught exit of unknown process' ]
  nothing_left
}

@test "stop signals: reading stops, what was read reaches every logger, then all stop" {
  seq 1 200000 > input
  for sig in TERM INT QUIT TERMx2; do
    rm -rf work in svc.log && mkdir work
    logger fast
    logger slow 'sleep 1; exec cat >> received'
    start
    cat input >&5 2> /dev/null &
    wait_for test -s work/fast/received
    kill -"${sig%x2}" "$pid"
    [ "$sig" = TERMx2 ] && kill -TERM "$pid"
    finish
    cmp work/fast/received work/slow/received
    size=$(stat -c %s work/fast/received)
    [ "$size" -gt 0 ] && [ "$size" -lt "$(stat -c %s input)" ]
    # A prefix of the input; a line cut short by the stop gets its newline.
    cmp -n $((size - 1)) input work/fast/received
    [ "$(tail -c 1 work/fast/received | od -An -c | tr -d ' ')" = '\n' ]
    [ "$(wc -l < svc.log)" -eq 2 ]
  done
}

@test "a slow logger holds back the input without losing bytes for the others" {
  logger fast
  logger slow 'sleep 2; exec cat >> received'
  seq 1 300000 > input   # about 2 MB
  start
  cat input >&5 &
  writer=$!
  sleep 1
  # Only what fits in the ring and the pipes has gone on while the slow one sleeps.
  [ "$(stat -c %s work/fast/received)" -lt 500000 ]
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

@test "the stop table: every outcome of svc and supervise" {
  mkdir nosvc nosupervise
  ln -s "$TESTS/bin/supervise" nosvc/supervise
  ln -s "$TESTS/bin/svc" nosupervise/svc
  # environment | expected error lines at the stop of one logger
  while IFS='|' read -r env want; do
    rm -rf work in svc.log && mkdir work
    logger a
    START_ENV=$env start
    printf 'x\n' >&5
    finish
    [ "$(grep "^fanrelay" err)" = "$(printf "$want")" ] || { echo "$env: $(cat err)"; return 1; }
    nothing_left   # also where svc could not stop it
  done <<'ROWS'
SUPERVISE_STATUS=0|
SVC_STATUS=1|fanrelay: Error: svc failed
SVC_SIGNAL=KILL|fanrelay: Error: svc crashed
SUPERVISE_STATUS=2|fanrelay: Error: supervise failed
SUPERVISE_SIGNAL=KILL|fanrelay: Error: supervise crashed
PATH=../nosvc|fanrelay: Error: exec of svc failed\nfanrelay: Error: svc failed
ROWS

  # Without supervise, the child's exit may be collected by the first scan already, and the
  # directory then gets a new try at the next: one or two failed starts, and "supervise
  # failed" at the stop when a record is left.
  rm -rf work in && mkdir work
  logger a
  START_ENV=PATH=../nosupervise start
  printf 'x\n' >&5
  finish
  grep '^fanrelay' err | sort -u > got
  grep -qx 'fanrelay: Error: Could not exec supervise' got
  ! grep -v -x -e 'fanrelay: Error: Could not exec supervise' -e 'fanrelay: Error: supervise failed' got
}

@test "a supervise child: descriptor 0 is its pipe, whose write end it holds too, and no other pipe of fanrelay's" {
  logger a
  logger b
  mkdir fds
  export SUPERVISE_FDS=$BATS_TEST_TMPDIR/fds
  start
  wait_for test -s fds/a && wait_for test -s fds/b
  finish
  for d in a b; do
    pipe0=$(awk '$1 == 0 { print $2 }' fds/$d)
    [[ "$pipe0" == pipe:* ]]
    [ "$(grep -c -F "$pipe0" fds/a fds/b | awk -F: '{ n += $2 } END { print n }')" -eq 2 ]
    [ "$(grep -c -F "$pipe0" fds/$d)" -eq 2 ]
    grep -qx "1 $BATS_TEST_TMPDIR/out" fds/$d
    grep -qx "2 $BATS_TEST_TMPDIR/err" fds/$d
  done
}

# limited N LIMIT [LOGGERS]: runs fanrelay in work/ on "x" with descriptors 3 to N held open,
# every other one above 2 closed, and a limit of LIMIT descriptors.
limited() {
  (cd work && printf 'x\n' | bash -c '
    for i in $(seq 3 1100); do eval "exec $i>&-"; done
    for i in $(seq 3 "$1"); do eval "exec $i</dev/null"; done
    ulimit -n "$2" || exit 99
    STANDIN_RELEASE_FDS=$1 exec "$BIN/fanrelay"' limited "$@" > ../out 2> ../err)
}

@test "descriptors: no pipe leaves that logger unstarted; any descriptor number can be served" {
  for d in a b c; do logger $d; done
  # Descriptors up to 1017 held open, and a limit of 1024: the self-pipe gets 1018 and 1019,
  # the directory being read 1020, the first pipe 1021 and 1022 (1021 is closed again), the
  # second 1021 and 1023; the third finds no room.
  limited 1017 1024
  grep '^fanrelay' err > got
  [[ "$(cat got)" =~ ^"fanrelay: Error: Could not create pipe to reader "[abc]$ ]] || { cat err; false; }
  [ "$(cat work/*/received | wc -l)" -eq 2 ]
  nothing_left

  # 1,100 descriptors already open: every pipe lies above 1,024.
  rm -rf work && mkdir work
  for d in a b c; do logger $d; done
  status=0
  limited 1100 2048 || status=$?
  [ "$status" -ne 99 ] || skip "cannot raise the descriptor limit"
  [ "$status" -eq 0 ] && [ ! -s err ] || { cat err; false; }
  [ "$(cat work/*/received)" = "$(printf 'x\nx\nx')" ]
  nothing_left
}

@test "2,000 loggers all receive every byte" {
  ulimit -n 8192 || skip "cannot raise the descriptor limit"
  printf '#!/bin/sh\nexec cat >> received\n' > run
  chmod +x run
  perl -e 'for (1 .. 2000) { mkdir "work/l$_" and link "run", "work/l$_/run" or die }'
  seq 1 20000 > input
  start
  wait_for running l1
  cat input >&5
  finish 300
  [ ! -s err ] || { head err; false; }
  for i in $(seq 2000); do cmp -s input "work/l$i/received" || { echo "l$i differs"; false; }; done
  nothing_left
}

@test "stops that cannot reach their logger end it directly" {
  # A directory removed after the last rescan: svc cannot reach it.
  logger a
  logger gone
  start
  printf 'x\n' >&5
  wait_for holds gone 2
  rm -rf work/gone
  finish
  [ "$(errors)" = 'fanrelay: Error: Cannot reach directory, ending reader gone' ]
  [ "$(cat work/a/received)" = x ]
  nothing_left

  # A supervise that svc does not reach: asked again, then ended.
  rm -rf work in svc.log && mkdir work
  logger a
  START_ENV=SUPERVISE_DEAF=1 start
  printf 'x\n' >&5
  wait_for holds a 2
  finish
  [ "$(errors)" = 'fanrelay: Error: supervise did not stop, ending reader a' ]
  [ "$(wc -l < svc.log)" -ge 3 ]
  nothing_left
}

# one_request: a logger that takes 2.5 s to stop after its first TERM and notes every TERM it
# gets. svc reaches its supervise the first time, so it is asked once: a logger that cleans
# up on the first TERM may take a second one as "now, at once".
one_request() {
  logger slow 'trap "echo TERM >> terms; [ -n \"\$t\" ] || { t=1; sleep 2.5; exit 0; }" TERM
exec 3<&0
cat >> received 0<&3 3<&- &
while :; do wait; done'
  start
  printf 'x\n' >&5
  wait_for holds slow 2
  [ -z "${real:-}" ] || wait_for svok work/slow
  finish
  [ "$(cat work/slow/terms)" = TERM ]
  [ ! -s err ] || { cat err; false; }
  nothing_left
}

@test "a supervise that svc has reached is not asked again, however long its logger takes" {
  one_request
  [ "$(cat svc.log)" = slow ]
}

@test "once input has ended, a logger that takes nothing is given up and the others are delivered" {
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

@test "hostile starts: closed descriptors, ignored signals" {
  # how fanrelay is started | what its supervise children must have ignored (SigIgn mask)
  seq 1 20000 > input
  while IFS='|' read -r how ignored; do
    rm -rf work && mkdir work
    # Which of INT (2) and QUIT (4) a's supervise has ignored.
    logger a 'echo $((0x$(awk "/^SigIgn/ { print \$2 }" /proc/$PPID/status) & 6)) > ignored
exec cat >> received'
    logger b
    timeout 60 bash -c "cd work && $how" < input > out 2> err
    [ "$(cat work/a/received)" = "$(cat input)" ] || { echo "$how: $(cat err)"; false; }
    cmp input work/b/received
    [ ! -s err ] && [ ! -s out ]
    [ "$(cat work/a/ignored)" = "$ignored" ] || { echo "$how: ignored $(cat work/a/ignored)"; false; }
    nothing_left
  done <<'ROWS'
"$BIN/fanrelay"|0
"$BIN/fanrelay" >&- 2>&-|0
perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die' "$BIN/fanrelay"|0
trap '' INT QUIT; exec "$BIN/fanrelay"|6
ROWS
  # Without standard input there is nothing to read: every logger is started and stopped.
  rm -rf work svc.log && mkdir work
  logger a
  (cd work && exec timeout 60 "$BIN/fanrelay" <&- > ../out 2> ../err)
  [ ! -s work/a/received ] && [ ! -s err ] && [ "$(cat svc.log)" = a ]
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

  # A stop that takes seconds (svc does not reach the supervise), under TERM and ALRM.
  rm -rf work in svc.log && mkdir work
  logger a
  START_ENV=SUPERVISE_DEAF=1 start
  printf 'x\n' >&5
  wait_for holds a 2
  perl -e '$end = time + 3; kill "TERM", $ARGV[0] and kill "ALRM", $ARGV[0] while time < $end' "$pid" &
  finish
  [ "$(errors)" = 'fanrelay: Error: supervise did not stop, ending reader a' ]
  nothing_left
}

@test "a stop signal to fanrelay's whole process group reaches fanrelay alone" {
  logger fast
  logger slow 'sleep 1; exec cat >> received'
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

# ---- with the real supervision toolkit

need_toolkit() {
  for c in supervise svc svok multilog; do
    [ -x "/usr/bin/$c" ] || skip "the supervision toolkit is not installed (Debian package daemontools)"
  done
  PATH=${PATH#"$TESTS/bin:"}
  real=1
}

@test "real toolkit: 200,000 lines reach every logger in order; loggers come and go" {
  need_toolkit
  for d in m1 m2 m3; do logger $d 'exec multilog t s16777215 ./main'; done
  logger plain
  seq 1 200000 > input
  start
  for d in m1 m2 m3 plain; do wait_for svok work/$d; done
  cat input >&5
  logger late
  for i in $(seq 12); do svok work/late 2> /dev/null && break; sleep 1; done
  svok work/late   # started within two rescan periods
  mv work/plain work/.plain
  sleep 6          # a rescan drops it
  printf 'after\n' >&5
  finish
  for d in m1 m2 m3; do
    cut -d' ' -f2- work/$d/main/current > got
    (cat input; echo after) | cmp - got
  done
  cmp input work/.plain/received
  [ "$(cat work/late/received)" = after ]
  [ ! -s err ]
  for d in m1 m2 m3 late; do ! svok work/$d; done
  svc -dx work/.plain
}

@test "real toolkit: SIGTERM in the middle of a line delivers it and stops everything promptly" {
  need_toolkit
  for d in m1 m2; do logger $d 'exec multilog t s16777215 ./main'; done
  start
  for d in m1 m2; do wait_for svok work/$d; done
  seq 1 50000 >&5
  printf 'partial' >&5
  sleep 0.2
  kill -TERM "$pid"
  local start=$SECONDS
  finish
  [ $((SECONDS - start)) -lt 15 ]
  for d in m1 m2; do
    [ "$(tail -n 1 work/$d/main/current | cut -d' ' -f2-)" = partial ]
    [ "$(wc -l < work/$d/main/current)" -eq 50001 ]
    ! svok work/$d
  done
}

# in_dir DIR: the processes whose working directory is work/DIR, or DIR when it is removed.
in_dir() {
  local p cwd
  for p in /proc/[0-9]*; do
    cwd=$(readlink "$p/cwd" 2> /dev/null) || continue
    case $cwd in "$BATS_TEST_TMPDIR/work/$1" | "$BATS_TEST_TMPDIR/work/$1 (deleted)") echo "${p#/proc/}" ;; esac
  done
}
supervise_in() { for p in $(in_dir "$1"); do [ "$(cat "/proc/$p/comm")" = supervise ] && echo "$p"; done; }
none_in() { [ -z "$(in_dir "$1")" ]; }
# remove DIR: a logger may be writing into it meanwhile.
remove() { rm -rf "work/$1" 2> /dev/null || rm -rf "work/$1"; }

@test "real toolkit: a stop right after the start ends, every time, and leaves nothing" {
  need_toolkit
  for i in $(seq 10); do
    rm -rf work && mkdir work
    for d in m1 m2 m3; do logger $d 'exec multilog t ./main'; done
    (cd work && exec timeout 30 "$BIN/fanrelay" < /dev/null 2> ../err) || { cat err; false; }
    [ -z "$(errors)" ] || { cat err; false; }
    nothing_left
  done
}

@test "real toolkit: renamed and removed directories are still stopped; nothing is left" {
  need_toolkit
  # After the last rescan: m1 is renamed, m2 removed.
  for d in m1 m2; do logger $d 'exec multilog t ./main'; done
  start
  for d in m1 m2; do wait_for svok work/$d; done
  printf 'one\n' >&5
  wait_for test -s work/m1/main/current
  mv work/m1 work/m1b
  remove m2
  finish
  [ "$(errors)" = 'fanrelay: Error: Cannot reach directory, ending reader m2' ] || { cat err; false; }
  [ "$(cut -d' ' -f2- work/m1b/main/current)" = one ]
  ! svok work/m1b
  nothing_left

  # Removed while it runs: the next rescan ends it.
  rm -rf work in && mkdir work
  for d in m1 m2; do logger $d 'exec multilog t ./main'; done
  start
  for d in m1 m2; do wait_for svok work/$d; done
  printf 'one\n' >&5
  remove m2
  kill -ALRM "$pid"
  wait_for none_in m2
  printf 'two\n' >&5
  finish
  [ "$(cut -d' ' -f2- work/m1/main/current)" = "$(printf 'one\ntwo')" ]
  [ -z "$(errors | grep -v -x 'fanrelay: Error: Caught exit of unknown process')" ]
  nothing_left
}

@test "real toolkit: a supervise killed mid-stream: the others get every byte, a new logger starts" {
  need_toolkit
  for d in m1 m2 m3; do logger $d 'exec multilog t s16777215 ./main'; done
  start
  for d in m1 m2 m3; do wait_for svok work/$d; done
  seq 1 30000 > first
  seq 30001 60000 > second
  cat first >&5
  kill -KILL "$(supervise_in m2)"
  kill -ALRM "$pid"    # collects it and ends the logger it left behind
  wait_for test "$(in_dir m2)" = ""
  for i in $(seq 12); do svok work/m2 && break; kill -ALRM "$pid"; sleep 1; done
  svok work/m2
  cat second >&5
  finish
  for d in m1 m3; do cut -d' ' -f2- work/$d/main/current | cmp - <(cat first second); done
  [ "$(tail -n 1 work/m2/main/current | cut -d' ' -f2-)" = 60000 ]
  nothing_left
}

@test "real toolkit: a supervise that svc has reached is not asked again" {
  need_toolkit
  one_request
}

@test "real toolkit: six loggers that are down make a stop of one deadline, not six" {
  need_toolkit
  logger m 'exec multilog t ./main'
  for i in 1 2 3 4 5 6; do
    logger d$i 'exec multilog t ./main'
    touch work/d$i/down
  done
  start
  wait_for svok work/m
  printf 'line\n' >&5
  local began=$SECONDS
  finish 20
  echo "# the stop took $((SECONDS - began)) s" >&3
  [ "$(errors | sort)" = "$(printf 'fanrelay: Error: Giving up on stalled reader d%s\n' 1 2 3 4 5 6)" ]
  [ "$(cut -d' ' -f2- work/m/main/current)" = line ]
  nothing_left
}

@test "real toolkit: churn soak: loggers come, go, are renamed, replaced and killed while input flows" {
  need_toolkit
  local seconds=${SOAK_SECONDS:-60}
  for d in s1 s2; do logger $d 'exec multilog t s16777215 ./main'; done
  start
  for d in s1 s2; do wait_for svok work/$d; done
  local fds_before rss_before
  fds_before=$(ls "/proc/$pid/fd" | wc -l)
  rss_before=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  # Numbered lines, steadily, for the whole run; the count goes into "count".
  perl -e '$| = 1; $end = time + $ARGV[0]; $i = 0;
           while (time < $end) { print join("", map { ++$i . "\n" } 1 .. 100); select(undef, undef, undef, 0.02) }
           open F, ">", "count"; print F $i' "$seconds" >&5 &
  writer=$!
  local end=$((SECONDS + seconds)) names n victim
  while [ $SECONDS -lt $end ]; do
    names=$(cd work && ls -d c* 2> /dev/null) || true
    n=$(echo "$names" | shuf -n 1)
    case $((RANDOM % 8)) in
      0 | 1) logger "c$RANDOM" "$(shuf -n 1 -e 'exec multilog t ./main' 'exec cat > received')" ;;
      2) [ -n "$n" ] && remove "$n" ;;
      3) [ -n "$n" ] && mv "work/$n" "work/c$RANDOM" 2> /dev/null ;;
      4) [ -n "$n" ] && remove "$n" && logger "$n" 'exec multilog t ./main' ;;
      5) [ -n "$n" ] && victim=$(supervise_in "$n") && [ -n "$victim" ] && kill -KILL $victim ;;
      6) [ -n "$n" ] && for p in $(in_dir "$n"); do [ "$(cat /proc/$p/comm)" != supervise ] && kill -KILL "$p"; done ;;
      7) kill -ALRM "$pid" ;;
    esac
    sleep 0.$((RANDOM % 4 + 1))
  done
  wait "$writer"
  # The churned loggers go; two rescans later nothing of them is left in fanrelay.
  for n in $(cd work && ls -d c* 2> /dev/null || true); do remove "$n"; done
  kill -ALRM "$pid"; sleep 6; kill -ALRM "$pid"; sleep 1; kill -ALRM "$pid"; sleep 1
  [ "$(ls "/proc/$pid/fd" | wc -l)" -eq "$fds_before" ] || { ls -l "/proc/$pid/fd"; false; }
  local rss_after
  rss_after=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  echo "# resident: $rss_before kB at the start, $rss_after kB at the end" >&3
  # (AddressSanitizer keeps freed memory in quarantine: there the figure says nothing.)
  ldd "$BIN/fanrelay" | grep -q libasan || [ "$rss_after" -le $((rss_before + 256)) ]
  [ -z "$(ps -o stat= --ppid "$pid" | grep Z)" ] || { ps -o pid,stat,etimes,args --ppid "$pid"; false; }
  finish
  for d in s1 s2; do cat $(ls work/$d/main/@* 2> /dev/null) work/$d/main/current | cut -d' ' -f2- | cmp - <(seq 1 "$(cat count)"); done
  [ -z "$(errors | grep -v -x 'fanrelay: Error: Caught exit of unknown process')" ] || { errors | sort | uniq -c; false; }
  nothing_left
}
