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
  [ "$(field '' ring)" = 65535 ] && [ "$(field "$1" behind)" = 65535 ] &&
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

# lossy_stream INPUT RECEIVED: checks that RECEIVED is INPUT with gaps, each marked: pieces
# of INPUT in order, each gap a line "fanrelay: dropped L lines, B bytes" (B the bytes skipped,
# L the newlines among them) that comes at the start of a line (a line cut by the gap gets
# its newline first), every piece after a gap beginning a line. Prints the bytes delivered
# before the first gap, the bytes dropped and the number of gaps.
lossy_stream() {
  perl -e '
    local $/;
    open(my $f, "<", $ARGV[0]) or die; my $in = <$f>;
    open($f, "<", $ARGV[1]) or die; my $got = <$f>;
    my ($i, $first, $dropped, $gaps) = (0, -1, 0, 0);
    my @parts = split(/(fanrelay: dropped \d+ lines, \d+ bytes\n)/, $got, -1);
    while (@parts) {
      my $piece = shift @parts;
      my $marker = shift @parts;
      my $len = length $piece;
      if (defined $marker && $len > 0 && substr($in, $i, $len) ne $piece) {
        # A line cut by the gap: its newline is fanrelay'\''s own.
        substr($piece, -1) eq "\n" && substr($in, $i, $len - 1) eq substr($piece, 0, -1)
          && substr($in, $i + $len - 2, 1) ne "\n" or die "a cut line is not ended right at $i\n";
        $len--;
      } else {
        substr($in, $i, $len) eq $piece or die "bytes differ from the input at offset $i\n";
      }
      $i += $len;
      my ($l, $b) = defined $marker ? $marker =~ /dropped (\d+) lines, (\d+) bytes/ : (0, 0);
      # A line cut just before its newline reads the same as a whole one: the newline that
      # ends it is fanrelay'\''s own, and the input'\''s is the first byte of the gap. The
      # marker tells which: the gap ends at the start of a line.
      if (defined $marker && $len > 0 && substr($piece, -1) eq "\n" &&
          substr($in, $i + $b - 1, 1) ne "\n" && substr($in, $i + $b - 2, 1) eq "\n") {
        $i--;
      }
      $first = $i if $first < 0 && defined $marker;
      last unless defined $marker;
      $b > 0 or die "an empty gap at $i\n";
      my $lines = () = substr($in, $i, $b) =~ /\n/g;
      $lines == $l or die "gap at $i: $l lines said, $lines skipped\n";
      $i += $b;
      substr($in, $i - 1, 1) eq "\n" or die "after the gap at $i, not the start of a line\n";
      $dropped += $b;
      $gaps++;
    }
    $i == length $in or die "received ends at input offset $i of " . length($in) . "\n";
    print "$first $dropped $gaps\n";
  ' "$1" "$2"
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

@test "a lossy logger that never reads again holds back neither the end nor the stop; its gap is named" {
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
  # Not given up after a wait, neither in the loop nor in the drain: what it was still owed
  # joined its gap, which is named at the end.
  [ "$(errors | grep -v 'status:')" = "$(printf '%s\n' \
      'fanrelay: Error: Reader fell behind, dropping input for it: deaf' \
      "fanrelay: Error: Reader caught up after a gap of $((dropped + behind)) bytes: deaf")" ] ||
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
