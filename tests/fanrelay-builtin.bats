#!/usr/bin/env bats
# fanrelay's own supervisor (FANRELAY_SUPERVISOR=builtin), run where no supervision suite is
# on the path: fanrelay-sv children that lock each logger directory, run its ./run, start it
# again when it dies and stop it with one TERM.

load fanrelay

# feed FILE: FILE into fanrelay's input, within a generous deadline.
feed() { timeout "${WAIT_SECONDS:-30}" cat "$1" >&5 || { echo "the input was not taken"; cat err; return 1; }; }

# fds_of PID: the process's open descriptors, in order.
fds_of() { find "/proc/$1/fd" -mindepth 1 -printf '%f\n' | sort -n; }

# mask_of FIELD FILE: the signal set FIELD (SigBlk, SigIgn, SigCgt) of a /proc status file, as
# a number.
mask_of() { echo $((16#$(sed -n "s/^$1:[[:space:]]*//p" "$2"))); }

has_children() { pgrep -P "$1" > /dev/null; }

# error_lines N: fanrelay's standard error holds N lines of its own.
error_lines() { [ "$(errors | wc -l)" -eq "$1" ]; }

# ms_now: the time in milliseconds.
ms_now() { echo $(($(date +%s%N) / 1000000)); }

@test "builtin: every byte reaches three loggers in order; fanrelay-sv children hold only the lock" {
  no_suite
  for d in m1 m2 m3; do logger $d; done
  # Nothing could start a logger later, and there is no second logger: down and log/ are
  # ignored.
  touch work/m1/down
  logger m2/log 'touch ran; exec cat > /dev/null'
  seq 1 200000 > input
  start
  for d in m1 m2 m3; do wait_for served $d; done
  # Each supervisor is a child of fanrelay's, in a group of its own, named so that "pidof
  # fanrelay" finds fanrelay alone.
  local sv all
  all=" $(pidof fanrelay) "
  [[ "$all" == *" $pid "* ]]
  for d in m1 m2 m3; do
    sv=$(sv_in $d)
    [ "$(cat "/proc/$sv/comm")" = fanrelay-sv ]
    [ "$(ps -o ppid= -p "$sv" | tr -d ' ')" = "$pid" ]
    [ "$(ps -o pgid= -p "$sv" | tr -d ' ')" = "$sv" ]
    [[ "$all" != *" $sv "* ]] || { echo "pidof fanrelay finds $sv"; return 1; }
  done
  feed input
  finish
  for d in m1 m2 m3; do cmp input work/$d/received; done
  [ ! -e work/m2/log/ran ] && [ ! -e work/m2/log/supervise ]
  [ -z "$(errors)" ] || { cat err; return 1; }
  # What is left in each directory: supervise/ (0700) with the lock (0600) alone.
  for d in m1 m2 m3; do
    [ "$(ls -A work/$d/supervise)" = lock ]
    [ "$(stat -c %a work/$d/supervise)" = 700 ]
    [ "$(stat -c %a work/$d/supervise/lock)" = 600 ]
  done
  nothing_left
}

@test "builtin: a logger killed mid-stream is started again within two seconds; no logger loses a byte" {
  no_suite
  for d in m1 m2 m3; do logger $d; done
  seq 1 30000 > first
  seq 30001 60000 > second
  start
  for d in m1 m2 m3; do wait_for served $d; done
  feed first
  for d in m1 m2 m3; do wait_for holds $d "$(stat -c %s first)"; done
  local victim began
  victim=$(run_in m2)
  began=$(ms_now)
  kill -KILL "$victim"
  wait_for served_again m2 "$victim"
  local took=$(($(ms_now) - began))
  echo "# started again after $took ms" >&3
  [ "$took" -lt 2000 ]
  feed second
  finish
  for d in m1 m2 m3; do cat first second | cmp - work/$d/received; done
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: a run that ends at once is started at most once a second, and the stop ends its pause" {
  no_suite
  logger quick 'date +%s%N >> starts; exit 1'
  start
  wait_for line_count_is work/quick/starts 4
  finish
  # Three pauses: at least 2 s in all, whatever the delays of a busy machine (a restart with no
  # pause would take milliseconds).
  local first last
  first=$(head -n 1 work/quick/starts)
  last=$(sed -n 4p work/quick/starts)
  echo "# four starts in $(((last - first) / 1000000)) ms" >&3
  [ $((last - first)) -ge 2000000000 ]
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: the stop gives the logger one TERM, from its supervisor" {
  no_suite
  one_request
}

@test "builtin: a logger that ignores TERM is ended at the stop's deadline, named in the built-in form" {
  no_suite
  fast_clock
  logger deaf "trap '' TERM; exec cat >> received"
  start
  printf 'x\n' >&5
  wait_for holds deaf 2
  finish
  [ "$(errors)" = 'fanrelay: Error: fanrelay-sv did not stop, ending reader deaf' ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: a stop right after the start ends and leaves nothing" {
  no_suite
  builtin_stops_right_after_start 3   # and 10 times in the long suite
  # And a TERM as soon as fanrelay has its handlers, that is once it has started a supervisor.
  start
  wait_for has_children "$pid"
  kill -TERM "$pid"
  finish
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: removed and renamed directories: stopped at the end, ended by the rescan" {
  no_suite
  # After the last rescan: the supervisor is reached by its pid, wherever its directory went.
  for d in keep gone renamed; do logger $d; done
  start
  for d in keep gone renamed; do wait_for served $d; done
  printf 'one\n' >&5
  for d in keep gone renamed; do wait_for holds $d 4; done
  mv work/renamed work/renamed2
  remove gone
  finish
  [ -z "$(errors)" ] || { cat err; return 1; }
  [ "$(cat work/renamed2/received)" = one ]
  [ "$(cat work/keep/received)" = one ]
  nothing_left

  # Removed while it runs: the rescan ends it, and its exit is no news.
  rm -rf work in && mkdir work
  for d in keep gone; do logger $d; done
  start
  for d in keep gone; do wait_for served $d; done
  printf 'one\n' >&5
  wait_for holds gone 4
  remove gone
  kill -ALRM "$pid"
  wait_for none_in gone
  printf 'two\n' >&5
  finish
  [ "$(cat work/keep/received)" = "$(printf 'one\ntwo')" ]
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: kill -9 of fanrelay leaves nothing within 10 s, and a new fanrelay takes over" {
  no_suite
  for d in m1 m2; do logger $d; done
  start
  printf 'one\n' >&5
  for d in m1 m2; do wait_for holds $d 4; done
  kill -KILL "$pid"
  wait "$pid" || true
  pid=
  exec 5>&-
  WAIT_SECONDS=10 nothing_left
  rm in
  start
  printf 'two\n' >&5
  for d in m1 m2; do wait_for holds $d 8; done
  finish
  [ -z "$(errors)" ] || { cat err; return 1; }
  for d in m1 m2; do [ "$(cat work/$d/received)" = "$(printf 'one\ntwo')" ]; done
  nothing_left
}

@test "builtin: a run that is missing or cannot be executed is said once and tried every second" {
  no_suite
  logger ok
  mkdir work/norun
  logger noexec
  chmod -x work/noexec/run
  start
  printf 'x\n' >&5
  wait_for holds ok 2
  wait_for grep -q 'Unable to start norun/run' err
  wait_for grep -q 'Unable to start noexec/run' err
  # Each is started within a second or so once it can be.
  logger norun
  chmod +x work/noexec/run
  for d in norun noexec; do wait_for holds $d 2; done
  printf 'y\n' >&5
  for d in ok norun noexec; do wait_for holds $d 4; done
  finish
  [ "$(errors | sort)" = "$(printf '%s\n' \
      'fanrelay: Error: Unable to start noexec/run: Permission denied' \
      'fanrelay: Error: Unable to start norun/run: No such file or directory')" ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: a lock that cannot be made is said, and tried again at each scan" {
  no_suite
  logger ok
  logger nolock
  # supervise/ cannot be made where a file has its name (a read-only directory fails the same
  # way, but not for root).
  rmdir work/nolock/supervise 2> /dev/null || true
  : > work/nolock/supervise
  start
  wait_for grep -q 'nolock' err
  rm work/nolock/supervise
  kill -ALRM "$pid"
  wait_for served nolock
  printf 'x\n' >&5
  for d in ok nolock; do wait_for holds $d 2; done
  finish
  [ "$(errors)" = 'fanrelay: Error: Unable to lock nolock/supervise/lock: Not a directory' ] ||
    { cat err; return 1; }
  nothing_left
}

@test "builtin: the logger gets descriptor 0, fanrelay's 1 and 2 and what it inherited; the mask and dispositions it was started with" {
  no_suite
  logger a 'exec sleep 1000'
  logger b 'exec sleep 1000'
  # fanrelay started with descriptor 7 open on a file (and no other beyond 2), SIGUSR2
  # blocked, SIGHUP and SIGCHLD ignored.
  cat > hostile <<'EOF'
use POSIX;
POSIX::close($_) for 3 .. 1023;
sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR2)) or die;
$SIG{HUP} = "IGNORE";
$SIG{CHLD} = "IGNORE";
open(my $f, ">", "../inherited") or die;
POSIX::dup2(fileno($f), 7) or die;
open(my $s, "<", "/proc/self/status") or die;
open(my $w, ">", "../started-with") or die;
print $w grep { /^Sig(Blk|Ign):/ } <$s>;
close $w;
exec @ARGV or die;
EOF
  START_WITH="perl $BATS_TEST_TMPDIR/hostile" start
  for d in a b; do wait_for served $d; done
  local run sv fd target
  for d in a b; do
    run=$(run_in $d)
    sv=$(sv_in $d)
    # The logger: its pipe, fanrelay's standard output and error, the inherited descriptor.
    [ "$(fds_of "$run" | tr '\n' ' ')" = "0 1 2 7 " ] || { ls -l "/proc/$run/fd"; return 1; }
    [[ "$(readlink "/proc/$run/fd/0")" == pipe:* ]]
    [ "$(readlink "/proc/$run/fd/1")" = "$BATS_TEST_TMPDIR/out" ]
    [ "$(readlink "/proc/$run/fd/2")" = "$BATS_TEST_TMPDIR/err" ]
    [ "$(readlink "/proc/$run/fd/7")" = "$BATS_TEST_TMPDIR/inherited" ]
    # The mask and the ignored signals that fanrelay was started with (USR2 blocked; HUP and
    # CHLD ignored, and whatever the test's own parent ignores), less CHLD; nothing caught. (perl
    # ignores FPE itself, and gives its default back at the exec.)
    [ "$(mask_of SigBlk "/proc/$run/status")" = "$(mask_of SigBlk started-with)" ] || { grep ^Sig "/proc/$run/status"; return 1; }
    [ "$(mask_of SigIgn "/proc/$run/status")" = $(($(mask_of SigIgn started-with) & ~(1 << 16) & ~(1 << 7))) ] ||
      { grep ^Sig "/proc/$run/status" started-with; return 1; }
    [ $(($(mask_of SigBlk started-with) & (1 << 11))) -ne 0 ] && [ $(($(mask_of SigIgn started-with) & 1)) -ne 0 ]
    [ "$(mask_of SigCgt "/proc/$run/status")" = 0 ]
    # Its supervisor holds the same and its lock: no pipe of fanrelay's but its logger's.
    local fds=
    for fd in $(fds_of "$sv"); do
      target=$(readlink "/proc/$sv/fd/$fd")
      [ "$target" = "$BATS_TEST_TMPDIR/work/$d/supervise/lock" ] || fds="$fds$fd "
    done
    [ "$fds" = "0 1 2 7 " ] && [ "$(fds_of "$sv" | wc -l)" -eq 5 ] || { ls -l "/proc/$sv/fd"; return 1; }
    [ "$(readlink "/proc/$sv/fd/0")" = "$(readlink "/proc/$run/fd/0")" ]
  done
  finish
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

# holder_stopped KIND: the test's own holder of work/a, the process $other, is asked to stop
# (a built-in one stops at the end of its input) and has gone within a second.
holder_stopped() {
  case $1 in
    supervise) /usr/bin/svok work/a && /usr/bin/svc -dx work/a ;;
    s6-supervise) /usr/bin/s6-svc -dx work/a ;;
    runsv) /usr/bin/sv status ./work/a > /dev/null && /usr/bin/sv exit ./work/a > /dev/null ;;
  esac
  WAIT_SECONDS=1 wait_for ended "$other" 2> /dev/null
}

@test "builtin: a directory held by another supervisor is left alone, said once, and its holder goes on" {
  no_suite touch
  local kind mode other before tried=0
  # the holder of a | FANRELAY_SUPERVISOR of the fanrelay under test (the holders of the
  # suites are started by their absolute paths; a built-in one is another fanrelay)
  while IFS='|' read -r kind mode; do
    if [ "$kind" != builtin ] && [ ! -x "/usr/bin/$kind" ]; then
      echo "# $kind is not installed: its row is left out" >&3
      continue
    fi
    tried=$((tried + 1))
    rm -rf work in other holder && mkdir work
    logger a "touch started
$APPEND"
    logger b
    mkfifo other
    if [ "$kind" = builtin ]; then
      mkdir holder
      ln -s ../work/a holder/a
      (cd holder && exec env PATH="$NOSUITE" "$BIN/fanrelay" < ../other 2> ../holder.err) &
    else
      (cd work && exec "/usr/bin/$kind" a < ../other 2> ../holder.err) &
    fi
    other=$!
    exec 6> other
    wait_for test -e work/a/started
    before=$(in_dir a)
    START_ENV="PATH=$NOSUITE FANRELAY_SUPERVISOR=$mode"
    [ "$mode" = builtin ] || START_ENV="FANRELAY_SUPERVISOR=$mode"
    start
    printf 'one\n' >&5
    wait_for holds b 4
    # Two more scans, each shown done by the logger that it started.
    for late in c d; do
      logger $late
      kill -ALRM "$pid"
      wait_for test -e "work/$late/supervise"
    done
    finish
    [ "$(errors)" = 'fanrelay: Error: Logger directory held by another supervisor: a' ] ||
      { echo "$kind/$mode: $(cat err)"; return 1; }
    kill -0 "$other"
    [ "$(in_dir a)" = "$before" ] || { echo "$kind/$mode: in a: $before, now $(in_dir a)"; return 1; }
    [ ! -s work/a/received ]
    [ "$(cat work/b/received)" = one ]
    # The test stops its own holder.
    exec 6>&-
    wait_for holder_stopped "$kind" || { echo "$kind/$mode: the holder is still there"; cat holder.err; return 1; }
    wait "$other" || true
    [ ! -s holder.err ] || { echo "$kind: $(cat holder.err)"; return 1; }
    nothing_left
  done <<'ROWS'
supervise|builtin
s6-supervise|builtin
runsv|builtin
builtin|builtin
builtin|daemontools
ROWS
  [ "$tried" -gt 0 ]
}

@test "builtin: a name cannot forge a line: a newline in it is written as \\n, inside quotes" {
  no_suite
  local forged=$'x\nfanrelay: Error: forged'
  mkdir "work/$forged"
  printf '#!/bin/sh\nexec cat\n' > "work/$forged/run"   # not executable
  start
  wait_for grep -q 'Unable to start' err
  finish
  ! grep -q '^fanrelay: Error: forged' err || { cat err; return 1; }
  [ "$(errors)" = 'fanrelay: Error: Unable to start "x\nfanrelay: Error: forged"/run: Permission denied' ] ||
    { cat err; return 1; }
  nothing_left
}

@test "names in fanrelay's lines are written as the status report writes them: fanrelay's own and the built-in supervisor's" {
  no_suite
  local name quoted names=() lines how held fd expected
  # name | as the lines write it: quoted with a space, '=', '"' or a control character
  while IFS='|' read -r name quoted; do
    names+=("$name")
    lines+="$quoted
"
  done <<'ROWS'
plain|plain
a b|"a b"
x=y|"x=y"
say "hi"|"say \"hi\""
back\slash|back\slash
ROWS
  # A run that cannot be executed: the built-in supervisor's line. A directory held by another
  # supervisor: fanrelay's own.
  for how in noexec held; do
    rm -rf work in && mkdir work
    for name in "${names[@]}"; do
      mkdir -p "work/$name/supervise"
      printf '#!/bin/sh\nexec cat\n' > "work/$name/run"
      if [ $how = held ]; then
        chmod +x "work/$name/run"
        mkfifo "work/$name/supervise/ok"
      fi
    done
    # Each FIFO held open for reading and writing, as by a live supervisor.
    held=()
    if [ $how = held ]; then
      for name in "${names[@]}"; do
        exec {fd}<> "work/$name/supervise/ok"
        held+=("$fd")
      done
    fi
    start
    wait_for error_lines ${#names[@]}
    finish
    for fd in "${held[@]}"; do exec {fd}>&-; done
    if [ $how = noexec ]; then
      expected=$(while read -r quoted; do
        [ -n "$quoted" ] && printf 'fanrelay: Error: Unable to start %s/run: Permission denied\n' "$quoted"
      done <<< "$lines" | sort)
    else
      expected=$(while read -r quoted; do
        [ -n "$quoted" ] && printf 'fanrelay: Error: Logger directory held by another supervisor: %s\n' "$quoted"
      done <<< "$lines" | sort)
    fi
    [ "$(errors | sort)" = "$expected" ] || { echo "$how:"; cat err; return 1; }
  done
  nothing_left
}
