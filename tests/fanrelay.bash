# Shared by the fanrelay-*.bats files: a work/ directory of logger directories, fanrelay
# started on a FIFO, and the stand-ins for supervise and svc from tests/bin first on PATH
# (need_toolkit takes them away). Rescans are asked for with SIGALRM instead of waiting for
# the 5-second timer. Leftover processes are found by their working directory: every
# supervise and logger runs inside work/.

load helpers

FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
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

# in_dir PATTERN: the processes whose working directory inside work/ matches PATTERN (a
# removed directory's name has " (deleted)" after it). One find over /proc: a fork per
# process would take seconds on a busy machine.
in_dir() {
  local dirs
  dirs=$(find /proc -mindepth 2 -maxdepth 2 -name cwd \
    \( -lname "$BATS_TEST_TMPDIR/work/$1" -o -lname "$BATS_TEST_TMPDIR/work/$1 (deleted)" \) \
    -printf '%h\n' 2> /dev/null)
  [ -z "$dirs" ] || echo "${dirs//\/proc\//}"
}

# leftovers: the processes working anywhere inside a logger directory of work/.
leftovers() { in_dir '*'; }

nothing_left() {
  wait_for none_left_now && return 0
  echo "left running: $last_left"
  return 1
}

# none_left_now: no leftover now; else what is left goes into last_left, for the report.
none_left_now() {
  local p
  last_left=
  for p in $(leftovers); do
    last_left="$last_left
$(ps -o pid=,ppid=,stat=,etimes=,args= -p "$p") in $(readlink "/proc/$p/cwd")"
  done
  [ -z "$last_left" ]
}

supervise_in() {
  local p
  for p in $(in_dir "$1"); do [ "$(cat "/proc/$p/comm" 2> /dev/null)" = supervise ] && echo "$p"; done
  return 0
}
none_in() { [ -z "$(in_dir "$1")" ]; }
# remove DIR: a logger may be writing into it meanwhile.
remove() { rm -rf "work/$1" 2> /dev/null || rm -rf "work/$1"; }

# APPEND: the end of a run script that appends the logger's input to received. Not cat: a cat
# that the stop's TERM ends drops the chunk it has read and not yet written, which a test
# could not tell from a byte that fanrelay lost; append-log writes it out first, as multilog
# finishes its line.
APPEND="exec '$BIN/../tests-bin/append-log' received"

# logger NAME [RUN]: a logger directory in work/ whose run script is RUN (by default: append
# the input to NAME/received).
logger() {
  mkdir -p "work/$1"
  printf '#!/bin/sh\n%s\n' "${2:-$APPEND}" > "work/$1/run"
  chmod +x "work/$1/run"
}

# start [ARGS]: fanrelay in the background in work/ (or with ARGS), input from the FIFO "in"
# held open on descriptor 5, standard error in "err", with the variables in START_ENV and
# the command in START_WITH before it.
start() {
  mkfifo in
  # shellcheck disable=SC2086 # START_WITH and START_ENV are lists of words
  (cd work && exec ${START_WITH:-} env ${START_ENV:-} "$BIN/fanrelay" "$@" < ../in > ../out 2> ../err) &
  pid=$!
  exec 5> in
}

# finish [SECONDS]: ends the input and checks that fanrelay exits 0 within SECONDS (60).
finish() {
  exec 5>&-
  local status=0
  WAIT_SECONDS=${1:-60} wait_for ended "$pid" || { echo "fanrelay still running"; cat err; return 1; }
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "fanrelay exited $status"; cat err; return 1; }
}

running() { [ -s "work/$1/supervise/pid" ]; }
# listening NAME: a supervise listens in work/NAME, as svok asks (its supervise/ok can be
# opened for writing), the real one or the stand-in.
listening() {
  perl -e 'sysopen(my $f, "$ARGV[0]/supervise/ok", 01 | 04000) or exit 1' "work/$1"   # O_WRONLY | O_NONBLOCK
}
# group_gone PGID: no live process is left in the process group (zombies do not count).
group_gone() {
  local p
  for p in $(pgrep -g "$1"); do readlink "/proc/$p/cwd" > /dev/null 2>&1 && return 1; done
  return 0
}
# status: asks fanrelay for a status report and waits for all of it; its lines go into report.
status() {
  local reports
  reports=$(grep -c '^fanrelay: status: read=' err || true)
  kill -USR1 "$pid"
  wait_for report_complete $((reports + 1))
}

# report_complete N: the Nth report in err is there whole (its first line, and the line of
# each logger it counts); it goes into report.
report_complete() {
  report=$(awk -v n="$1" '/^fanrelay: status: read=/ { k++ } k == n && /^fanrelay: status: / { print }' err)
  local loggers
  loggers=$(sed -n '1s/.* loggers=\([0-9]*\) .*/\1/p' <<< "$report")
  [ -n "$loggers" ] && [ "$(wc -l <<< "$report")" -eq $((loggers + 1)) ]
}

holds() { size_is "work/$1/received" "$2"; }
errors() { grep '^fanrelay' err || true; }

# need_toolkit: the real supervision toolkit in place of the stand-ins, or a skip.
need_toolkit() {
  local c
  for c in supervise svc svok multilog; do
    [ -x "/usr/bin/$c" ] || skip "the supervision toolkit is not installed (Debian package daemontools)"
  done
  PATH=${PATH#"$TESTS/bin:"}
  real=1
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
  [ ! -s err ] || { cat err; return 1; }
  nothing_left
}

# stops_right_after_start N: N times, fanrelay with three multilog loggers and no input:
# each stop comes while every supervise is still in its first second, when it does not yet
# obey svc.
stops_right_after_start() {
  local i
  for i in $(seq "$1"); do
    rm -rf work && mkdir work
    for d in m1 m2 m3; do logger $d 'exec multilog t ./main'; done
    (cd work && exec timeout 30 "$BIN/fanrelay" < /dev/null 2> ../err) || { cat err; return 1; }
    [ -z "$(errors)" ] || { cat err; return 1; }
    nothing_left
  done
}

# rescanned_until COMMAND...: asks fanrelay for a rescan, then runs the test command; for
# wait_for, where a logger must be collected and started again.
rescanned_until() {
  kill -ALRM "$pid"
  "$@"
}

# fast_clock: fanrelay and what it starts run on a clock ten times as fast (libfaketime), so
# that a deadline of 15 seconds passes in 1.5; or a skip.
fast_clock() {
  [ -e "$FAKETIME_LIB" ] || skip "libfaketime is not installed (Debian package faketime)"
  # A sanitizer build would refuse to run with a library preloaded ahead of its runtime.
  export ASAN_OPTIONS=verify_asan_link_order=0
  export FAKETIME="+0 x10"
  START_ENV="${START_ENV:-} LD_PRELOAD=$FAKETIME_LIB"
}

# deaf_stop: a supervise that svc does not reach is asked again, then ended at the deadline.
deaf_stop() {
  logger a
  START_ENV="${START_ENV:-} SUPERVISE_DEAF=1" start
  printf 'x\n' >&5
  wait_for holds a 2
  finish
  [ "$(errors)" = 'fanrelay: Error: supervise did not stop, ending reader a' ]
  [ "$(wc -l < svc.log)" -ge 3 ]
  nothing_left
}

# storm_during_stop: a stop that takes its whole deadline (svc does not reach the supervise),
# under a storm of TERM and ALRM.
storm_during_stop() {
  logger a
  START_ENV="${START_ENV:-} SUPERVISE_DEAF=1" start
  printf 'x\n' >&5
  wait_for holds a 2
  perl -e '$end = time + 3; kill "TERM", $ARGV[0] and kill "ALRM", $ARGV[0] while time < $end' "$pid" &
  finish
  [ "$(errors)" = 'fanrelay: Error: supervise did not stop, ending reader a' ] || { cat err; return 1; }
  nothing_left
}

# need_suite SUITE: fanrelay runs its loggers under the real s6 or runit (FANRELAY_SUPERVISOR,
# exported), in place of the stand-ins; or a skip. SUPERVISOR is the suite's supervisor.
need_suite() {
  local c commands
  case $1 in
    s6) commands="s6-supervise s6-svc s6-svstat s6-svok s6-log" SUPERVISOR=s6-supervise ;;
    runit) commands="runsv sv svlogd" SUPERVISOR=runsv ;;
    *) echo "need_suite: unknown suite $1"; return 1 ;;
  esac
  for c in $commands; do
    [ -x "/usr/bin/$c" ] || skip "$1 is not installed (Debian package $1)"
  done
  PATH=${PATH#"$TESTS/bin:"}
  export FANRELAY_SUPERVISOR=$1
}

# up DIR: the suite's supervisor runs DIR's service (DIR relative to the test's directory).
up() {
  case $FANRELAY_SUPERVISOR in
    daemontools) [[ "$(svstat "$1" 2> /dev/null)" == *": up "* ]] ;;
    s6) [[ "$(s6-svstat "$1" 2> /dev/null)" == up* ]] ;;
    runit) [[ "$(sv status "./$1" 2> /dev/null)" == run:* ]] ;;
  esac
}

# supervised DIR: a supervisor of the suite holds DIR.
supervised() {
  case $FANRELAY_SUPERVISOR in
    daemontools) svok "$1" ;;
    s6) s6-svok "$1" ;;
    runit) sv status "./$1" > /dev/null 2>&1 ;;
  esac
}

# service_pid DIR: the process id of DIR's service, as its supervisor reports it.
service_pid() {
  case $FANRELAY_SUPERVISOR in
    daemontools) svstat "$1" | sed -n 's/.*(pid \([0-9]*\)).*/\1/p' ;;
    s6) s6-svstat -p "$1" ;;
    runit) cat "$1/supervise/pid" ;;
  esac
}

# restarted DIR PID: DIR's service runs again, as a process other than PID.
restarted() { up "$1" && [ "$(service_pid "$1")" != "$2" ]; }

# suite_logger NAME: a logger directory whose run script is the suite's own logger, writing
# plain lines, unrotated, into NAME/main/current.
suite_logger() {
  case $FANRELAY_SUPERVISOR in
    s6) logger "$1" 'exec s6-log s16777215 ./main' ;;
    runit)
      logger "$1" 'exec svlogd ./main'
      mkdir "work/$1/main"
      echo s0 > "work/$1/main/config"   # no rotation
      ;;
  esac
}

# suite_stops_right_after_start N: N times, fanrelay with no input under the suite (after the
# first time on directories that were supervised before, where runsv answers "runsv not
# running" until it listens): each stop comes while the supervisors have only just started.
# Nothing that the stop commands print may reach fanrelay's standard output.
suite_stops_right_after_start() {
  local d i
  for d in m1 m2 m3; do logger $d; done
  for i in $(seq "$1"); do
    (cd work && exec timeout 30 "$BIN/fanrelay" < /dev/null > ../out 2> ../err) || { cat err; return 1; }
    [ -z "$(errors)" ] || { cat err; return 1; }
    [ ! -s out ] || { echo "on standard output: $(cat out)"; return 1; }
    nothing_left
  done
}

# hang_stop_command STOP REAL NAMES [TOGETHER]: a STOP command first on the path that hangs,
# when fanrelay runs it in work/, for the loggers named in NAMES ("all": for every one), the
# way a script does whose child never ends (the child holds its output pipe too), and runs
# REAL otherwise. Each call that hangs notes its own pid and its child's in the file "hung";
# with TOGETHER, only once that many calls run at once (one at a time, none would).
hang_stop_command() {
  mkdir -p hang
  cat > "hang/$1" << EOF
#!/bin/sh
[ "\$PWD" = "$BATS_TEST_TMPDIR/work" ] || exec "$2" "\$@"
case " $3 " in
  *" \${2##*/} "* | *" all "*)
    echo >> "$BATS_TEST_TMPDIR/started"
    until [ "\$(wc -l < "$BATS_TEST_TMPDIR/started")" -ge ${4:-0} ]; do sleep 0.05; done
    sleep 100000 &
    echo "\$\$ \$!" >> "$BATS_TEST_TMPDIR/hung"
    wait
    ;;
esac
exec "$2" "\$@"
EOF
  chmod +x "hang/$1"
  PATH="$BATS_TEST_TMPDIR/hang:$PATH"
}

# hung_stops_ended STOP NAMES...: the stop command hung for each of NAMES alone, each was
# killed with its child and said so once, and its logger was ended. (On the fast clock a
# command may be killed before it has noted itself: there may be fewer notes, never more.)
hung_stops_ended() {
  local stop=$1 name p
  shift
  [ "$(errors | sort)" = "$(for name in "$@"; do echo "fanrelay: Error: $stop did not finish, ending reader $name"; done | sort)" ] ||
    { echo "errors: $(cat err)"; return 1; }
  [ "$(cat hung 2> /dev/null | wc -l)" -le $# ] || { echo "hung: $(cat hung)"; return 1; }
  for p in $(tr -s " " "\n" < hung 2> /dev/null); do wait_for ended "$p"; done
}

# hung_stops SUITE STOP COUNT HANG [TOGETHER]: COUNT loggers l1, l2, ... under the real
# SUITE, whose stop command STOP hangs for the loggers named in HANG ("all": for every one;
# with TOGETHER set, only once all run at once). The stop ends, each hung command is killed
# and said, every logger has its input and is stopped or ended, and nothing is left. How
# long the stop took goes to the test's output.
hung_stops() {
  local suite=$1 stop=$2 count=$3 hang=$4 names d began together=0
  names=$(seq -f 'l%g' "$count")
  rm -rf work in hang hung started && mkdir work
  local saved_path=$PATH
  PATH=${PATH#"$TESTS/bin:"}
  export FANRELAY_SUPERVISOR=$suite
  for d in $names; do logger "$d"; done
  [ -z "${5:-}" ] || together=$count
  hang_stop_command "$stop" "/usr/bin/$stop" "$hang" "$together"
  start
  printf 'x\n' >&5
  for d in $names; do wait_for holds "$d" 2; done
  began=$SECONDS
  finish 120
  echo "# $suite, $count loggers, stop command hung for $hang: the stop took $((SECONDS - began)) s${START_ENV:+ (on the fast clock)}" >&3
  [ "$hang" != all ] || hang=$names
  # shellcheck disable=SC2086 # the list of names
  hung_stops_ended "$stop" $hang
  if [ "$together" -ne 0 ] && [ "$(wc -l < hung)" -ne "$count" ]; then
    echo "hung: $(cat hung)"
    return 1
  fi
  for d in $names; do [ "$(cat "work/$d/received")" = x ]; done
  for d in $names; do run ! supervised "work/$d"; done
  nothing_left
  PATH=$saved_path
}

# reader NAME BYTES PAUSE ONE_PAGE TOTAL [GATE]: a logger that shrinks its pipe to one page
# when ONE_PAGE is 1, says it is ready, waits for the file work/GATE when one is named, then
# reads BYTES at a time with PAUSE seconds before each read until it has TOTAL bytes, and
# then only sleeps.
reader() {
  logger "$1" "exec perl -e '
    (\$bytes, \$pause, \$one_page, \$total, \$gate) = @ARGV;
    !\$one_page or fcntl(STDIN, 1031, 4096) or die \"F_SETPIPE_SZ: \$!\\n\";   # F_SETPIPE_SZ
    open(my \$out, \">>\", \"received\") or die; open(my \$ready, \">\", \"ready\") or die; close \$ready;
    select(undef, undef, undef, 0.05) while \$gate ne \"\" and ! -e \"../\$gate\";
    for (my \$got = 0; \$got < \$total; \$got += \$n) {
      select(undef, undef, undef, \$pause);
      \$n = sysread(STDIN, my \$chunk, \$bytes) or last;
      syswrite(\$out, \$chunk) == \$n or die;
    }
    sleep 100000 while 1' $2 $3 $4 $5 ${6:-}"
}

# no_suite [TOOL...]: fanrelay runs its loggers under its own supervisor
# (FANRELAY_SUPERVISOR=builtin, exported), on a PATH that holds no supervision suite: a
# directory "nosuite" of links to the shell and the tools the loggers use (and the TOOLs).
no_suite() {
  local t
  mkdir -p "$BATS_TEST_TMPDIR/nosuite"
  for t in sh cat sleep date touch "$@"; do
    ln -sf "$(command -v "$t")" "$BATS_TEST_TMPDIR/nosuite/$t"
  done
  for t in supervise svc s6-supervise s6-svc runsv sv; do
    ! PATH=$BATS_TEST_TMPDIR/nosuite command -v "$t" > /dev/null || { echo "$t is on the path"; return 1; }
  done
  export FANRELAY_SUPERVISOR=builtin
  NOSUITE=$BATS_TEST_TMPDIR/nosuite
  START_ENV="${START_ENV:-} PATH=$NOSUITE"
}

# sv_in NAME: the built-in supervisor (fanrelay-sv) that runs work/NAME's logger.
sv_in() {
  local p
  for p in $(in_dir "$1"); do [ "$(cat "/proc/$p/comm" 2> /dev/null)" = fanrelay-sv ] && echo "$p"; done
  return 0
}
# run_in NAME: the logger that work/NAME's built-in supervisor runs.
run_in() {
  local sv
  sv=$(sv_in "$1")
  [ -z "$sv" ] || pgrep -P "$sv"
  return 0
}
# served NAME: work/NAME's built-in supervisor runs its logger.
served() { [ -n "$(run_in "$1")" ]; }
# served_again NAME PID: work/NAME's logger runs again, as a process other than PID.
served_again() {
  local now
  now=$(run_in "$1")
  [ -n "$now" ] && [ "$now" != "$2" ]
}

# builtin_stops_right_after_start N: N times, fanrelay under its own supervisor with three
# loggers and no input: each stop comes while the supervisors are still starting.
builtin_stops_right_after_start() {
  local d i
  for d in m1 m2 m3; do logger $d; done
  for i in $(seq "$1"); do
    (cd work && exec timeout 30 env PATH="$NOSUITE" "$BIN/fanrelay" < /dev/null > ../out 2> ../err) ||
      { cat err; return 1; }
    [ -z "$(errors)" ] || { cat err; return 1; }
    nothing_left
  done
}

# holds_at_least NAME BYTES: the logger NAME has appended at least BYTES bytes.
holds_at_least() { [ "$(stat -c %s "work/$1/received" 2> /dev/null || echo 0)" -ge "$2" ]; }

# differential_run SEED BYTES: one random workload (tests/workload.pl) of about BYTES bytes,
# through the zero-copy path and through the copying path (FANRELAY_ZERO_COPY=0), each run
# checked on its own against the input: two runs cannot be compared with each other, since
# where a late logger begins depends on timing. The writer sends chunks of random sizes with
# random pauses; the loggers: one that appends all it reads, one slow, one that pauses, one
# that exits now and then and is started again by its supervise, one that starts late and
# one that is dropped midway. A logger present from the start gets the whole input (with the
# newline that ends a cut last line), the late one a contiguous tail, the dropped one a head.
differential_run() {
  local seed=$1 bytes=$2 zc d env=${START_ENV:-}
  perl "$TESTS/workload.pl" input "$seed" "$bytes" > stream
  cp stream want
  [ "$(tail -c 1 stream | od -An -c | tr -d ' ')" = '\n' ] || echo >> want
  for zc in 1 0; do
    rm -rf work in err svc.log && mkdir work
    logger whole
    for d in slow pausing dying; do
      logger "$d" "exec perl '$TESTS/workload.pl' log $seed $d received"
    done
    logger dropped
    START_ENV="$env FANRELAY_ZERO_COPY=$zc" start
    perl "$TESTS/workload.pl" write "$seed" stream >&5 &
    local writer=$!
    wait_for holds_at_least whole $((bytes / 3))
    logger late
    kill -ALRM "$pid"
    wait_for holds_at_least whole $((bytes / 2))
    mv work/dropped work/.dropped
    kill -ALRM "$pid"
    wait "$writer"
    finish 120
    for d in whole slow pausing dying; do
      cmp want "work/$d/received" || { echo "seed $seed, FANRELAY_ZERO_COPY=$zc: $d"; return 1; }
    done
    touch work/late/received work/.dropped/received
    local late dropped
    late=$(stat -c %s work/late/received)
    dropped=$(stat -c %s work/.dropped/received)
    tail -c "$late" want | cmp - work/late/received ||
      { echo "seed $seed, FANRELAY_ZERO_COPY=$zc: late is not a tail"; return 1; }
    head -c "$dropped" want | cmp - work/.dropped/received ||
      { echo "seed $seed, FANRELAY_ZERO_COPY=$zc: dropped is not a head"; return 1; }
    [ -z "$(errors)" ] || { cat err; return 1; }
    echo "# seed $seed, FANRELAY_ZERO_COPY=$zc: $(stat -c %s want) bytes; late got $late," \
      "dropped $dropped" >&3
    nothing_left
  done
}
