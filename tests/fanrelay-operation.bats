#!/usr/bin/env bats
# fanrelay as an operator meets it: a logger that holds back the input is named, a start that
# failed is tried again, the stop runs in parallel, a kill -9 leaves nothing behind, SIGHUP
# rescans, and a working directory that goes is said once.

load fanrelay

# gated NAME: a logger that reads nothing until the file work/go exists.
gated() { logger "$1" "until [ -e ../go ]; do sleep 0.05; done; $APPEND"; }

# stall_lines: fanrelay's lines about stalls and resumptions, in order.
stall_lines() { grep -E '^fanrelay: Error: Reader (stalled|resumed)' err || true; }

@test "a logger that holds back the input is named after 30 s, and again when it resumes (fast clock)" {
  fast_clock
  logger fast
  gated slow
  seq 1 300000 > input   # about 2 MB: far more than the ring and the pipes hold
  start
  cat input >&5 &
  writer=$!
  wait_for grep -q 'Reader stalled' err
  [ "$(stall_lines)" = 'fanrelay: Error: Reader stalled, holding back input: slow' ]
  touch work/go
  wait "$writer"
  finish
  [ "$(stall_lines)" = "$(printf '%s\n' 'fanrelay: Error: Reader stalled, holding back input: slow' \
                                        'fanrelay: Error: Reader resumed: slow')" ]
  cmp input work/fast/received
  cmp input work/slow/received
  [ "$(errors)" = "$(stall_lines)" ]
}

@test "a writer that leaves while the ring is full: the stalled logger is given up, the others get the rest (fast clock)" {
  fast_clock   # its 5-second deadline passes in half a second
  logger fast
  logger stuck 'exec sleep 1000'   # never reads
  perl -e 'print "x" x 99, "\n" for 1 .. 4950' > input   # 495 kB
  start
  # The whole burst goes into a pipe made large enough to hold it, and the writer leaves:
  # fanrelay learns of it only from the hang-up, since the full ring keeps it from reading.
  perl -e 'fcntl(STDOUT, 1031, 1048576) or die "F_SETPIPE_SZ: $!\n";   # F_SETPIPE_SZ
           open(my $f, "<", $ARGV[0]) or die; local $/; syswrite(STDOUT, <$f>) or die' input >&5
  exec 5>&-
  finish
  [ "$(errors)" = 'fanrelay: Error: Giving up on stalled reader stuck' ]
  cmp input work/fast/received
  nothing_left
}

@test "a start that failed is tried again at each scan, and reported once a minute" {
  need_strace
  ! ldd "$BIN/fanrelay" | grep -q libasan ||
    skip "the sanitizer runtime makes calls of its own that strace would count"
  # failing call | which of its calls fail | the line (NAME: each logger's)
  while IFS='|' read -r call when want; do
    rm -rf work in svc.log && mkdir work
    logger a
    logger b
    # The first start of each logger fails, and at the next scan the first one tried fails
    # again (strace counts the calls: the first pipe is the self-pipe). Each is said once.
    START_WITH="strace -o /dev/null -e inject=$call:$when" start
    printf 'early\n' >&5
    wait_for fifo_empty in   # read before either logger starts
    # Rescans are asked of fanrelay, not of strace, whose exit tells fanrelay's status.
    tracer=$pid
    wait_for eval 'pid=$(pgrep -P "$tracer" -x fanrelay)'
    wait_for rescanned_until running a
    wait_for running b
    printf 'late\n' >&5
    pid=$tracer
    finish
    # Each logger begins where it was started: what came before is not owed to it.
    [ "$(cat work/a/received)" = late ] || { cat err; return 1; }
    [ "$(tail -n 1 work/b/received)" = late ]
    [ "$(errors | sort)" = "$(printf '%s\n' "$want" | sed 's/NAME/a/;p;s/ a$/ b/' | sort)" ] ||
      { echo "$call: $(cat err)"; return 1; }
  done <<'ROWS'
pipe2|error=EMFILE:when=2..4|fanrelay: Error: Could not create pipe to reader NAME
clone|error=EAGAIN:when=1..3|fanrelay: Error: fork() failed while trying to run supervise
ROWS
}

# parallel_stop: ten loggers that each take two seconds to end after TERM note the time of
# their TERM and of their end in work/times. Every TERM comes before the first end.
parallel_stop() {
  local d
  for d in 0 1 2 3 4 5 6 7 8 9; do
    logger "l$d" 'trap "echo TERM \$(date +%s%N) >> ../times; sleep 2; echo END \$(date +%s%N) >> ../times; exit 0" TERM
exec 3<&0
cat >> received 0<&3 3<&- &
while :; do wait; done'
  done
  start
  printf 'x\n' >&5
  for d in 0 1 2 3 4 5 6 7 8 9; do wait_for holds "l$d" 2; done
  for d in 0 1 2 3 4 5 6 7 8 9; do wait_for listening "l$d"; done
  local began=$SECONDS
  finish
  echo "# ten loggers of 2 s each stopped in $((SECONDS - began)) s" >&3
  [ "$(grep -c TERM work/times)" -eq 10 ]
  [ "$(grep -c END work/times)" -eq 10 ]
  last_term=$(awk '$1 == "TERM" { print $2 }' work/times | sort -n | tail -n 1)
  first_end=$(awk '$1 == "END" { print $2 }' work/times | sort -n | head -n 1)
  [ "$last_term" -lt "$first_end" ] || { cat work/times; return 1; }
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "the stop asks every logger first, then waits for all together" {
  parallel_stop
}

@test "real toolkit: the stop asks every logger first, then waits for all together" {
  need_toolkit
  parallel_stop
}

# killed_and_replaced: fanrelay is killed -9 with lines in its loggers' pipes: every supervise
# dies with it, each logger reads its pipe to the end and exits, and a new fanrelay in the
# same directory serves every logger.
killed_and_replaced() {
  local d
  for d in m1 m2; do logger $d "${1:-$APPEND}"; done
  start
  seq 1 10000 >&5
  for d in m1 m2; do wait_for "${2:-holds}" "$d" "$(seq 1 10000 | wc -c)"; done
  kill -9 "$pid"
  wait "$pid" || true
  pid=
  exec 5>&-
  nothing_left
  rm in
  start
  seq 10001 20000 >&5
  finish
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "kill -9: every supervise dies with fanrelay, every logger ends, and a new fanrelay serves them" {
  killed_and_replaced
  for d in m1 m2; do seq 1 20000 | cmp - "work/$d/received"; done
}

multilog_holds() { [ "$(wc -c < "work/$1/main/current" 2> /dev/null)" -gt 0 ]; }

@test "real toolkit: kill -9: every supervise dies with fanrelay, every logger ends, and a new fanrelay serves them" {
  need_toolkit
  killed_and_replaced 'exec multilog t s16777215 ./main' multilog_holds
  for d in m1 m2; do cut -d' ' -f2- "work/$d/main/current" | cmp - <(seq 1 20000); done
}

# held_elsewhere: a logger directory held by a supervise that is not fanrelay's: one line
# says so, and the start is tried again at each scan until that supervise has gone.
held_elsewhere() {
  logger a
  logger b
  mkfifo other
  (cd work && exec supervise a < ../other) &
  other=$!
  exec 6> other
  wait_for listening a
  start
  printf 'one\n' >&5
  wait_for holds b 4
  kill -ALRM "$pid"   # still held: tried again, not said again
  printf 'two\n' >&5
  wait_for holds b 8
  [ "$(errors)" = 'fanrelay: Error: Logger directory held by another supervisor: a' ]
  svc -dx work/a
  exec 6>&-
  wait "$other" || true
  wait_for rescanned_until listening a
  printf 'three\n' >&5
  finish
  [ "$(tail -n 1 work/a/received)" = three ]
  [ "$(errors)" = 'fanrelay: Error: Logger directory held by another supervisor: a' ]
  nothing_left
}

@test "a logger directory held by another supervise is said once and taken over when it is free" {
  held_elsewhere
}

@test "real toolkit: a logger directory held by another supervise is said once and taken over when it is free" {
  need_toolkit
  held_elsewhere
}

# rescanned_on_hangup: SIGHUP asks for a rescan, as the alarm does, and never ends fanrelay.
rescanned_on_hangup() {
  logger a
  start
  wait_for listening a
  logger b
  kill -HUP "$pid"
  wait_for listening b
  kill -HUP "$pid"
  printf 'x\n' >&5
  finish
  [ "$(cat work/a/received)" = x ]
  [ "$(cat work/b/received)" = x ]
  [ -z "$(errors)" ]
  nothing_left
}

@test "SIGHUP rescans and never ends fanrelay" {
  rescanned_on_hangup
}

@test "real toolkit: SIGHUP rescans and never ends fanrelay" {
  need_toolkit
  rescanned_on_hangup
}

# usr2_ends_nothing: SIGUSR2 (s6-svc -2, sv 2) ends nothing: no byte is lost, no logger is
# started again, and the stop at the end is the usual one.
usr2_ends_nothing() {
  logger a "echo start >> starts
$APPEND"
  logger b
  seq 1 100000 > input
  start
  wait_for listening a
  wait_for listening b
  cat input >&5 &
  local writer=$!
  local i
  for i in 1 2 3 4 5; do kill -USR2 "$pid"; done
  wait "$writer"
  kill -USR2 "$pid"
  finish
  for d in a b; do cmp input "work/$d/received"; done
  [ "$(sort svc.log)" = "$(printf 'a\nb')" ]   # each stopped once, at the end
  [ "$(grep -c . work/a/starts)" -eq 1 ] || { cat work/a/starts; return 1; }
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "SIGUSR2 ends nothing: no byte lost, no logger started again" {
  usr2_ends_nothing
}

@test "a working directory that is removed: said once, every logger ended, input dropped" {
  logger a
  start
  printf 'one\n' >&5
  wait_for holds a 4
  rm -rf work
  kill -ALRM "$pid"
  wait_for grep -q 'Working directory is gone' err
  kill -ALRM "$pid"
  printf 'two\n' >&5
  wait_for none_in '*'
  kill -ALRM "$pid"
  printf 'three\n' >&5
  finish
  [ "$(errors)" = 'fanrelay: Error: Working directory is gone; input is dropped' ]
}
