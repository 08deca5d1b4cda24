#!/usr/bin/env bats
# fanrelay's lossy loggers (a file "lossy" in the logger directory): skipped ahead instead of
# holding back the input, whole lines with a marker line at each gap, every byte accounted
# for; and the status report that SIGUSR1 asks for.

load fanrelay

# gated NAME: a logger that reads nothing until the file work/NAME.go exists.
gated() { logger "$1" "until [ -e ../$1.go ]; do sleep 0.05; done; $APPEND"; }

# feed FILE: FILE into fanrelay's input within a generous deadline: input held back for good
# fails here.
feed() { timeout "${WAIT_SECONDS:-30}" cat "$1" >&5 || { echo "the input was held back"; cat err; return 1; }; }

# field NAME KEY: KEY's value on the report's line of the logger written NAME (quoted as the
# report quotes it), or on its first line when NAME is empty.
field() {
  local line
  if [ -z "$1" ]; then line=$(head -n 1 <<< "$report"); else line=$(grep -F "logger=$1 pid=" <<< "$report"); fi
  sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<< "$line"
}

lossless() { status && [ "$(field "$1" lossy)" = no ]; }

# held_back NAME: a report says that the lossless logger NAME holds the input back: the ring
# is full and all of it waits for NAME, which has not lost a byte.
held_back() {
  status
  [ "$(field '' ring)" = 65536 ] && [ "$(field "$1" behind)" = 65536 ] &&
    [ "$(field "$1" lossy)" = no ] && [ "$(field '' input)" = open ]
}

# resume NAME: the gated lossy logger NAME reads again. Once nothing is owed to it any more,
# a line "end" is fed (and added to the file "input"): too short to fill the ring, it reaches
# NAME after the marker of its gap, which is owed until then.
resume() {
  touch "work/$1.go"
  wait_for owes_nothing "$1"
  printf 'end\n' >&5
  echo end >> input
  wait_for cmp -s <(tail -n 1 "work/$1/received" 2> /dev/null) <(echo end)
}
owes_nothing() { status && [ "$(field "$1" behind)" = 0 ]; }

# accounted NAME: on the report, the logger's bytes taken, dropped and still owed add up to
# the bytes read since it was started (all of them here).
accounted() {
  [ $(($(field "$1" taken) + $(field "$1" dropped) + $(field "$1" behind))) -eq "$(field '' read)" ] ||
    { echo "not accounted for: $report"; return 1; }
}

@test "real toolkit: a lossy logger that reads nothing while 30 MB pass: the input flows, whole lines and a marker" {
  need_toolkit
  logger main
  gated drop
  touch work/drop/lossy
  seq 1 3700000 > input   # 29 MB
  start
  for d in main drop; do wait_for svok work/$d; done
  local size
  size=$(stat -c %s input)
  feed input   # never held back, though one logger reads nothing
  wait_for holds main "$size"
  status
  [ "$(field '' read)" = "$size" ]
  [ "$(field main taken)" = "$size" ] && [ "$(field main dropped)" = 0 ]
  [ "$(field drop lossy)" = yes ] && [ "$(field drop stalled)" = 0 ]
  [ "$(field drop gaps)" = 1 ] && [ "$(field main gaps)" = 0 ]   # one gap begun, still open
  [ "$(field drop dropped)" -gt $((size - 2000000)) ]   # all but its pipe and the ring
  accounted main
  accounted drop
  local taken dropped behind
  taken=$(field drop taken)
  dropped=$(field drop dropped)
  behind=$(field drop behind)
  # It reads again: what it was owed follows the marker.
  resume drop
  wait_for holds main "$(stat -c %s input)"
  finish
  cmp input work/main/received
  read -r first gap gaps <<< "$(lossy_stream input work/drop/received)"
  # The gap is what the report counted, and the rest of the line it landed in, if it landed
  # inside one.
  [ "$first" = "$taken" ] && [ "$gap" -ge "$dropped" ] && [ "$gap" -le $((dropped + behind)) ] &&
    [ "$gaps" = 1 ] || { echo "stream: $first $gap $gaps; report: $report"; return 1; }
  [ "$(errors | grep -v 'status:')" = "$(printf '%s\n' \
      'fanrelay: Error: Reader fell behind, dropping input for it: drop' \
      "fanrelay: Error: Reader caught up after a gap of $gap bytes: drop")" ] || { cat err; return 1; }
  nothing_left
}

@test "a line partly received when the drop begins is ended, then marked; alone or beside a lossless logger" {
  # One line of 3 MB: the drop begins inside it, wherever the pipe stops taking it.
  for beside in none main; do
    perl -e 'print "a" x 3000000, "\n"; print "line $_\n" for 1 .. 10' > input
    rm -rf work in && mkdir work
    [ "$beside" = none ] || logger main
    gated drop
    touch work/drop/lossy
    start
    wait_for running drop
    feed input
    wait_for fifo_empty in
    resume drop
    finish
    [ "$beside" = none ] || cmp input work/main/received
    read -r first gap gaps <<< "$(lossy_stream input work/drop/received)"
    # It had part of the long line, not all of it.
    [ "$first" -gt 0 ] && [ "$first" -lt 3000000 ] && [ "$gaps" = 1 ] || { echo "$first $gap $gaps"; return 1; }
    [ "$(head -c "$((first + 1))" work/drop/received | tail -c 2)" = "$(printf 'a\n')" ]
  done
}

@test "the lossy file added and removed while fanrelay runs; a gap open when it goes keeps its marker" {
  logger main
  gated drop
  seq 1 300000 > first    # 2 MB: more than the ring and the pipes hold
  seq 300001 600000 > second
  start
  wait_for running drop
  cat first >&5 &
  writer=$!
  wait_for held_back drop   # lossless: the input waits for it
  [ -d "/proc/$writer" ]
  touch work/drop/lossy
  kill -ALRM "$pid"
  wait_for ended "$writer"   # lossy from this scan on: the input flows
  wait "$writer"
  wait_for fifo_empty in
  status
  [ "$(field drop lossy)" = yes ]
  local dropped behind
  dropped=$(field drop dropped)
  behind=$(field drop behind)
  [ "$dropped" -gt 0 ]
  rm work/drop/lossy
  kill -ALRM "$pid"
  wait_for lossless drop
  cat second >&5 &
  writer=$!
  wait_for held_back drop   # lossless again, still in its gap
  [ "$(field drop dropped)" = "$dropped" ]
  [ -d "/proc/$writer" ]
  touch work/drop.go
  wait "$writer"
  finish
  cat first second > input
  cmp input work/main/received
  read -r first gap gaps <<< "$(lossy_stream input work/drop/received)"
  # Its gap: what the report counted, and the rest of the line it landed in, if inside one.
  [ "$gap" -ge "$dropped" ] && [ "$gap" -le $((dropped + behind)) ] && [ "$gaps" = 1 ] ||
    { echo "$first $gap $gaps / $dropped $behind"; return 1; }
  # The gap lies before the second part, which arrived whole.
  cmp <(tail -c "$(stat -c %s second)" work/drop/received) second
}

@test "a lossy logger that never reads again holds back neither the end nor the stop past 5 s; its gap is named" {
  logger main
  logger deaf 'exec sleep 1000'
  touch work/deaf/lossy
  seq 1 300000 > input
  start
  wait_for running deaf
  feed input
  wait_for holds main "$(stat -c %s input)"
  status
  local dropped behind
  dropped=$(field deaf dropped)
  behind=$(field deaf behind)
  accounted deaf
  finish
  cmp input work/main/received
  # It is written what it is owed for the 5 s that lossy loggers get from the end of reading,
  # and takes nothing: then what it was still owed joins its gap, which is named, and it is
  # given up. The wait before the stop, past those 5 s, no longer waits for it.
  [ "$(errors | grep -v 'status:')" = "$(printf '%s\n' \
      'fanrelay: Error: Reader fell behind, dropping input for it: deaf' \
      "fanrelay: Error: Reader caught up after a gap of $((dropped + behind)) bytes: deaf" \
      'fanrelay: Error: Giving up on stalled reader deaf')" ] ||
    { cat err; return 1; }
  nothing_left
}

@test "a lossless logger beside a lossy one holds back the input as before; a lossy one that keeps up loses nothing" {
  gated slow
  logger quick
  touch work/quick/lossy
  # About 590 kB: more than the ring and slow's pipe hold, so slow holds back the input, and
  # less than quick's pipe of 1 MiB holds, so quick, however late a busy machine lets it read,
  # is never the only one holding the ring's tail and never drops.
  seq 1 100000 > input
  start
  wait_for running slow
  cat input >&5 &
  writer=$!
  wait_for held_back slow
  [ "$(field quick dropped)" = 0 ] && [ "$(field quick stalled)" = 0 ]
  [ "$(field slow stalled)" -ge 0 ]
  [ -d "/proc/$writer" ]
  touch work/slow.go
  wait "$writer"
  finish
  cmp input work/slow/received
  cmp input work/quick/received
  [ -z "$(errors | grep -v 'status:')" ] || { cat err; return 1; }
}

@test "status report: a line per record, names quoted where they must be, numbers as written" {
  # A directory held by another supervise keeps a record with no process.
  for d in plain 'a b' 'x=y' "$(printf 't\tb')" held; do logger "$d"; done
  (cd work && exec supervise held) &
  disown   # ended by the teardown, unannounced
  wait_for listening held
  start
  for d in plain 'a b' 'x=y'; do wait_for running "$d"; done
  seq 1 1000 > input
  feed input
  local size
  size=$(stat -c %s input)
  for d in plain 'a b' 'x=y' "$(printf 't\tb')"; do wait_for holds "$d" "$size"; done
  status
  [ "$(head -n 1 <<< "$report")" = "fanrelay: status: read=$size loggers=5 ring=0 input=open" ] ||
    { echo "$report"; return 1; }
  # name as the report writes it | its directory
  while IFS='|' read -r name dir; do
    [ "$(grep -cF "logger=$name pid=" <<< "$report")" = 1 ] || { echo "$name: $report"; return 1; }
    [ "$(field "$name" pid)" = "$(cat "work/$dir/supervise/pid")" ]
    [ "$(field "$name" taken)" = "$size" ] && [ "$(field "$name" behind)" = 0 ]
    [ "$(field "$name" dropped)" = 0 ] && [ "$(field "$name" lossy)" = no ]
    [ "$(field "$name" stalled)" = 0 ]
  done <<ROWS
plain|plain
"a b"|a b
"x=y"|x=y
"t\tb"|$(printf 't\tb')
ROWS
  [ "$(grep -F 'logger=held ' <<< "$report")" = \
    'fanrelay: status: logger=held pid=0 taken=0 behind=0 dropped=0 lossy=no stalled=0 gaps=0' ]
  # Asked again and again, it ends nothing.
  for _ in 1 2 3; do status; done
  finish
  [ "$(errors | grep -vc 'status:')" = 1 ]   # the line about "held"
}

# pipe_sizes NAME...: the size of each pipe that feeds a logger NAME, one a line, seen
# through its supervise.
pipe_sizes() {
  local d pids=()
  for d in "$@"; do pids+=("$(cat "work/$d/supervise/pid")"); done
  perl -e 'for (@ARGV) { open(my $f, "<", "/proc/$_/fd/0") or die "$!\n"; print fcntl($f, 1032, 0), "\n" }' \
    "${pids[@]}"   # F_GETPIPE_SZ
}
pipe_size_is() { [ "$(pipe_sizes "$1")" = "$2" ]; }

# enlarged_are N: N loggers' pipes hold 1 MiB.
enlarged_are() { [ "$(pipe_sizes plain l{1..18} | grep -c '^1048576$')" -eq "$1" ]; }

@test "lossy loggers get pipes of 1 MiB, 16 of them at most; one no longer lossy gives its pipe back" {
  [ "$(id -u)" = 0 ] || skip "a user other than root may be refused 1 MiB pipes (its pipe pages)"
  logger plain
  for i in $(seq 18); do
    logger "l$i"
    touch "work/l$i/lossy"
  done
  start
  for i in $(seq 18); do wait_for running "l$i"; done
  wait_for running plain
  enlarged_are 16
  pipe_size_is plain 65536
  # One that is no longer lossy shrinks back, and a lossy one without leaves it its place.
  local big
  for i in $(seq 18); do
    if pipe_size_is "l$i" 1048576; then big=l$i; break; fi
  done
  rm "work/$big/lossy"
  wait_for rescanned_until pipe_size_is "$big" 65536
  wait_for rescanned_until enlarged_are 16
  finish
}

# status_by_suite: fanrelay run by the suite's supervisor as the log service in work/svc (the
# run script of examples/), whose own command asks it for a status report: the report comes,
# with the bytes written so far, and ends nothing.
status_by_suite() {
  mkdir work/svc
  case $FANRELAY_SUPERVISOR in
    daemontools) cp "$TESTS/../examples/myservice/log/run" work/svc/run ;;
    *) cp "$TESTS/../examples/$FANRELAY_SUPERVISOR/myservice/log/run" work/svc/run ;;
  esac
  logger svc/m1
  mkfifo in
  (cd work && exec "$SUPERVISOR" svc < ../in > ../out 2> ../err) &
  local top=$!
  exec 5> in
  wait_for up work/svc/m1
  printf 'one\n' >&5
  wait_for holds svc/m1 4
  case $FANRELAY_SUPERVISOR in
    daemontools) kill -USR1 "$(service_pid work/svc)" ;;
    s6) s6-svc -1 work/svc ;;
    runit) sv 1 ./work/svc > /dev/null ;;
  esac
  wait_for grep -q '^fanrelay: status: logger=m1 pid=[1-9][0-9]* taken=4 behind=0 dropped=0 lossy=no stalled=0 gaps=0$' err
  printf 'two\n' >&5
  wait_for holds svc/m1 8
  case $FANRELAY_SUPERVISOR in
    daemontools) svc -dx work/svc ;;
    s6) s6-svc -dx work/svc ;;
    runit) sv exit ./work/svc > /dev/null ;;
  esac
  wait_for ended "$top"
  wait "$top"
  [ "$(cat work/svc/m1/received)" = "$(printf 'one\ntwo\n')" ]
  [ "$(grep -c '^fanrelay: status: read=4 loggers=1 ring=0 input=open$' err)" = 1 ]
  nothing_left
}

@test "real toolkit: kill -USR1 to a supervised fanrelay gives its status report and ends nothing" {
  need_toolkit
  FANRELAY_SUPERVISOR=daemontools SUPERVISOR=supervise status_by_suite
}

@test "s6: s6-svc -1 gives fanrelay's status report and ends nothing" {
  need_suite s6
  status_by_suite
}

@test "runit: sv 1 gives fanrelay's status report and ends nothing" {
  need_suite runit
  status_by_suite
}

# lossy_under_suite: under the suite of FANRELAY_SUPERVISOR, a lossy logger that reads nothing
# lets 2 MB pass to the suite's own logger, then gets its marker.
lossy_under_suite() {
  suite_logger main
  gated drop
  touch work/drop/lossy
  seq 1 300000 > input
  start
  for d in main drop; do wait_for up work/$d; done
  feed input
  wait_for size_is work/main/main/current "$(stat -c %s input)"
  resume drop
  wait_for size_is work/main/main/current "$(stat -c %s input)"
  finish
  cmp input work/main/main/current
  read -r first gap gaps <<< "$(lossy_stream input work/drop/received)"
  [ "$gaps" = 1 ] && [ "$gap" -gt 0 ]
  nothing_left
}

@test "s6: a lossy logger that reads nothing does not hold back the input" {
  need_suite s6
  lossy_under_suite
}

@test "runit: a lossy logger that reads nothing does not hold back the input" {
  need_suite runit
  lossy_under_suite
}

@test "builtin: a lossy logger that reads nothing does not hold back the input; the report gives each fanrelay-sv" {
  no_suite
  logger main
  gated drop
  touch work/drop/lossy
  seq 1 300000 > input
  start
  for d in main drop; do wait_for served $d; done
  feed input
  wait_for holds main "$(stat -c %s input)"
  # The report's pid is the logger's built-in supervisor.
  status
  for d in main drop; do [ "$(field $d pid)" = "$(sv_in $d)" ] || { echo "$report"; return 1; }; done
  [ "$(field drop lossy)" = yes ] && [ "$(field main lossy)" = no ]
  accounted drop
  resume drop
  wait_for holds main "$(stat -c %s input)"
  finish
  cmp input work/main/received
  read -r first gap gaps <<< "$(lossy_stream input work/drop/received)"
  [ "$gaps" = 1 ] && [ "$gap" -gt 0 ]
  nothing_left
}

# up_a_second DIR: the toolkit's supervise has run DIR's logger for a second at least.
up_a_second() { [[ "$(svstat "$1" 2> /dev/null)" =~ ": up (pid "[0-9]+") "([0-9]+)" seconds" ]] && [ "${BASH_REMATCH[1]}" -ge 1 ]; }

# late_reader_at_stop: a lossy logger that reads nothing while 3.2 MB pass, so that its pipe
# is full and its gap open at the end of the input, and that begins to read only 0.2 s after
# the end: within the 5 s that lossy loggers get from the end of reading, the loop writes it
# what it is owed and the stop waits for it, so that it receives everything its pipe held (the
# bytes it had taken, the first of the input), then the marker of its gap and the rest of the
# ring: the end of the input. Run under the suite that the caller has chosen.
late_reader_at_stop() {
  logger main ": > ready; $APPEND"
  logger late ": > ready; until [ -e ../late.go ]; do sleep 0.05; done; sleep 0.2; $APPEND"
  touch work/late/lossy
  seq 1 470000 > input
  start
  for d in main late; do wait_for test -e "work/$d/ready"; done
  # The toolkit's supervise obeys svc only a second after it started its logger: the stop
  # must not come before, or the late reader would have its time anyway.
  [ -z "${real:-}" ] || for d in main late; do wait_for up_a_second "work/$d"; done
  local size taken
  size=$(stat -c %s input)
  feed input
  wait_for holds main "$size"
  status
  taken=$(field late taken)
  if [ "$(field late dropped)" -eq 0 ] || [ "$taken" -eq 0 ]; then echo "$report"; return 1; fi
  exec 5>&-
  touch work/late.go
  finish
  cmp input work/main/received
  local got first gap gaps
  got=$(lossy_stream input work/late/received) ||
    { echo "taken $taken, received $(stat -c %s work/late/received 2> /dev/null)"; return 1; }
  read -r first gap gaps <<< "$got"
  { [ "$first" = "$taken" ] && [ "$gaps" = 1 ]; } || { echo "taken $taken: $got"; return 1; }
  [ "$(errors | grep -v 'status:')" = "$(printf '%s\n' \
      'fanrelay: Error: Reader fell behind, dropping input for it: late' \
      "fanrelay: Error: Reader caught up after a gap of $gap bytes: late")" ] || { cat err; return 1; }
  nothing_left
}

@test "a lossy logger that reads only after the end gets all it is owed before the stop: its pipe, its marker and the rest" {
  late_reader_at_stop
}

@test "real toolkit: a lossy logger that reads only after the end gets all it is owed before the stop: its pipe, its marker and the rest" {
  need_toolkit
  late_reader_at_stop
}

@test "s6: a lossy logger that reads only after the end gets all it is owed before the stop: its pipe, its marker and the rest" {
  need_suite s6
  late_reader_at_stop
}

@test "runit: a lossy logger that reads only after the end gets all it is owed before the stop: its pipe, its marker and the rest" {
  need_suite runit
  late_reader_at_stop
}

@test "builtin: a lossy logger that reads only after the end gets all it is owed before the stop: its pipe, its marker and the rest" {
  no_suite
  late_reader_at_stop
}

# begins_late RUN STREAM: seq 1 400000 (2.6 MB) into a lossless logger and a lossy one, slow,
# whose run script sleeps 2 s and then runs RUN, which writes the stream into slow/STREAM: its
# pipe is full and its gap open when the input ends, long before it reads. From the end of
# reading it has 5 s to take what it is owed: the rest of the ring after the marker (and the
# newline of a line the gap cut), so that its stream is the input with marked gaps, ending
# with the input's last line, and a logger that reads on to the end of its line when told to
# stop is not left waiting. How long the stop took and what the gaps lost go to the output.
begins_late() {
  local run=$1 stream=$2 d began took got first gap gaps
  rm -rf work in err && mkdir work
  logger main
  logger slow "sleep 2; $run"
  touch work/slow/lossy
  seq 1 400000 > input
  start
  for d in main slow; do
    if [ "${FANRELAY_SUPERVISOR:-}" = builtin ]; then wait_for served "$d"; else wait_for svok "work/$d"; fi
  done
  feed input
  began=$SECONDS
  finish
  took=$((SECONDS - began))
  cmp input work/main/received
  got=$(lossy_stream input "work/slow/$stream") || { echo "$run: $(tail -c 40 "work/slow/$stream" | od -c)"; return 1; }
  read -r first gap gaps <<< "$got"
  echo "# $run: the stop took $took s; $gaps gaps, $gap bytes dropped" >&3
  { [ "$gaps" -ge 1 ] && [ "$(tail -n 1 "work/slow/$stream")" = 400000 ]; } || { echo "$run: $got"; return 1; }
  [ "$(errors)" = "$(printf '%s\n' \
      'fanrelay: Error: Reader fell behind, dropping input for it: slow' \
      "fanrelay: Error: Reader caught up after a gap of $gap bytes: slow")" ] || { echo "$run:"; cat err; return 1; }
  # It read 2 s after its start, well within the 5 s; the stop of a logger that has its last
  # line whole is quick.
  [ "$took" -le 10 ] || { echo "$run: the stop took $took s"; return 1; }
  nothing_left
}

@test "builtin: a lossy logger whose gap is open at the end and that reads 2 s later gets the end of the input, marked; the stop does not wait on it" {
  no_suite multilog
  # run | where it writes the stream
  while IFS='|' read -r run stream; do
    begins_late "$run" "$stream"
  done <<ROWS
$APPEND|received
exec multilog s16777215 ./log|log/current
ROWS
}

@test "real toolkit: a multilog that is lossy, whose gap is open at the end and that reads 2 s later gets the end of the input; the stop does not wait on it" {
  need_toolkit
  begins_late 'exec multilog s16777215 ./log' log/current
}

@test "at the stop, slow lossy loggers get 5 s in all from the end of reading; a slow lossless one is waited for while it reads (fast clock)" {
  fast_clock
  no_suite perl
  perl -e 'printf "%099d\n", $_ for 1 .. 3000' > input   # 300,000 bytes
  # name | bytes per read | pause | one-page pipe | total. In real time (the fast clock runs
  # ten times as fast), steady reads 100 kB a second, so that what waits for it at the end
  # (the ring and its pipe) takes it longer than the lossy loggers' budget of 0.5 s; each
  # lossy one reads 10 kB a second, and its pipe, which takes the whole input, would take it
  # 30 s.
  reader steady 1000 0.1 0 300000
  reader slow1 1000 1 0 300000
  reader slow2 1000 1 0 300000
  touch work/slow1/lossy work/slow2/lossy
  start
  for d in steady slow1 slow2; do wait_for test -e "work/$d/ready"; done
  feed input
  local began=$SECONDS took d size
  finish 120
  took=$((SECONDS - began))
  echo "# the stop took $took s (on the fast clock)" >&3
  cmp input work/steady/received
  for d in slow1 slow2; do
    size=$(stat -c %s "work/$d/received")
    { [ "$size" -lt 300000 ] && cmp -n "$size" input "work/$d/received"; } || { echo "$d: $size"; return 1; }
  done
  [ "$(errors | sort)" = "$(printf 'fanrelay: Error: Giving up on stalled reader %s\n' slow1 slow2)" ] ||
    { cat err; return 1; }
  # Waited for as long as their pipes hold bytes, the lossy loggers would hold the stop 30 s.
  [ "$took" -le 15 ] || { echo "the stop took $took s"; return 1; }
  nothing_left
}

@test "a lossy logger dropped by a scan while its gap is open has the gap named at the drop" {
  local how dropped supervise
  # how the scan comes to drop it: its directory is hidden, or its supervise has gone
  for how in hidden killed; do
    rm -rf work in err && mkdir work
    logger main
    gated drop
    touch work/drop/lossy
    seq 1 300000 > input
    start
    for d in main drop; do wait_for running "$d"; done
    feed input
    wait_for holds main "$(stat -c %s input)"
    status
    dropped=$(field drop dropped)
    [ "$dropped" -gt 0 ] || { echo "$report"; return 1; }
    supervise=$(cat work/drop/supervise/pid)
    case $how in
      hidden) mv work/drop work/.drop ;;
      killed) kill -9 "$supervise" && wait_for ended "$supervise" ;;
    esac
    kill -ALRM "$pid"
    wait_for grep -q 'Reader caught up' err
    finish
    [ "$(errors | grep -v 'status:')" = "$(printf '%s\n' \
        'fanrelay: Error: Reader fell behind, dropping input for it: drop' \
        "fanrelay: Error: Reader caught up after a gap of $dropped bytes: drop")" ] ||
      { echo "$how:"; cat err; return 1; }
    nothing_left
  done
}
