#!/usr/bin/env bats
# Black-box tests of twinfeed.

load helpers

# Prefixes that start a command the way a hostile parent would: with the listed signals
# ignored ("INT,QUIT"), or with O_NONBLOCK set on standard input (0) or output (1).
ignoring=(perl -e '$SIG{$_} = "IGNORE" for split /,/, shift; exec @ARGV or die "exec: $!\n"')
nonblocking=(perl -MFcntl -e '$h = shift() ? *STDOUT : *STDIN;
  fcntl($h, F_SETFL, fcntl($h, F_GETFL, 0) | O_NONBLOCK) or die "fcntl: $!\n";
  exec @ARGV or die "exec: $!\n"')
# Runs a command with a non-blocking socket of a small buffer as standard output, which
# takes a block only in parts. Its reader copies it to "out", starting only once the command
# (its parent) waits in poll: it has then been refused the rest of a block that the socket
# took in part. After 30 seconds without that, the reader gives up, and the tool fails.
socket_out=(perl -MSocket -MFcntl -e '
  socketpair(my $w, my $r, AF_UNIX, SOCK_STREAM, PF_UNSPEC) or die "socketpair: $!\n";
  setsockopt($w, SOL_SOCKET, SO_SNDBUF, 4096) or die "setsockopt: $!\n";
  my $tool = $$;
  defined(my $pid = fork) or die "fork: $!\n";
  if ($pid == 0) {
    close $w;
    open(my $out, ">", "out") or die "out: $!\n";
    for (my $i = 0; ; $i++) {
      die "socket_out: the tool never waited for room\n" if $i == 3000;
      open(my $wchan, "<", "/proc/$tool/wchan") or die "wchan: $!\n";
      last if <$wchan> =~ /poll/;
      select(undef, undef, undef, 0.01);
    }
    print $out $_ while <$r>;
    exit 0;
  }
  close $r;
  open(STDOUT, ">&", $w) or die "dup: $!\n";
  close $w;
  fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die "fcntl: $!\n";
  exec @ARGV or die "exec: $!\n"')

# need_wchan: skips the test unless /proc/PID/wchan names where a sleeping process waits, as
# the tests that wait for the tool to sleep in a write or in poll need.
need_wchan() {
  local sleeper found=0
  sleep 60 &
  sleeper=$!
  if wait_for grep -q sleep "/proc/$sleeper/wchan" > /dev/null 2>&1; then found=1; fi
  kill "$sleeper"
  wait "$sleeper" 2> /dev/null || true
  [ "$found" -eq 1 ] || skip "/proc/PID/wchan does not show where a process sleeps here"
}

# stdin_pipe_full: whether the pipe on standard input holds all it can (FIONREAD against
# F_GETPIPE_SZ, 1032 on Linux); reads nothing from it.
stdin_pipe_full() {
  perl -e 'require "sys/ioctl.ph"; my $n = pack("i", 0);
    ioctl(STDIN, FIONREAD(), $n) or die "FIONREAD: $!\n";
    my $size = fcntl(STDIN, 1032, 0) or die "F_GETPIPE_SZ: $!\n";
    exit(unpack("i", $n) == $size ? 0 : 1)'
}

# no_children PID: the process has no child, not even one that has ended and not yet been
# collected.
no_children() { [ -z "$(cat "/proc/$1/task/$1/children")" ]; }

teardown() {
  [ -n "${writer:-}" ] && kill -9 "$writer" 2> /dev/null
  return 0
}

setup() {
  cd "$BATS_TEST_TMPDIR"
  seq 1 100000 > input   # about 589 kB: nine blocks of 65,536 bytes
}

@test "usage: one error line and status 1, nothing started" {
  run twinfeed
  [ "$status" -eq 1 ]
  [ "$output" = "twinfeed: Error: usage: twinfeed program [args ...]" ]
}

@test "the program's status is the tool's; standard output is an exact copy of the input" {
  # program (sh script), input file, expected status
  while IFS='|' read -r prog in want; do
    status=0
    twinfeed sh -c "$prog" < "$in" > out 2> err || status=$?
    [ "$status" -eq "$want" ] || { echo "$prog: status $status, want $want"; return 1; }
    cmp "$in" out
    [ ! -s err ]
  done <<'ROWS'
cat > prog.out|input|0
cat > /dev/null; exit 3|input|3
exit 0|/dev/null|0
kill -9 $$|/dev/null|255
ROWS
  cmp input prog.out
}

@test "the program gets its arguments and its standard output goes to standard error" {
  printf 'in\n' | twinfeed sh -c 'cat; echo "$0,$1"; echo stderr >&2' a1 b2 > out 2> err
  [ "$(cat out)" = in ]
  [ "$(cat err)" = "$(printf 'in\na1,b2\nstderr')" ]
}

@test "a program that cannot be run: the name is attached to the message directly" {
  run twinfeed no-such-program-here arg < /dev/null
  [ "$status" -eq 1 ]
  [ "$output" = "twinfeed: Error: Error executingno-such-program-here" ]
}

@test "a program that fails ends the tool at once with its status; one that ends well, nothing" {
  # The program's collected status decides, never a refused write alone: a status other than
  # 0, or a signal, ends the tool as soon as the program has ended, whether input flows or
  # not, with standard output a prefix of the input; a status of 0 ends nothing, and standard
  # output gets all of the input. Where the program's end and the input's race, each row runs
  # several times.
  # start ("-", or "blocked": every signal blocked) | program (sh script; COPIED: wait until
  # standard output holds all of "zeros") | input: "endless" (yes, for ever), "idle" (held
  # open, nothing written) or a file | expected status | standard output: "complete" or a
  # "prefix" (complete or not) | runs. twinfeed runs under a time limit of 15 seconds, which
  # it would reach on endless or idle input if the program's end did not end it (and KILL
  # 5 seconds later, for a tool that TERM does not reach).
  head -c 200000 /dev/zero > zeros
  seq 1 1 > one
  local copied='for i in $(seq 3000); do if [ "$(stat -c %s out)" = 200000 ]; then break; fi; sleep 0.01; done'
  local start prog in want_status want_out runs i status wrapper
  while IFS='|' read -r start prog in want_status want_out runs; do
    prog=${prog//COPIED/"$copied"}
    wrapper=()
    [ "$start" = - ] || wrapper=("${blocking[@]}")
    for i in $(seq "$runs"); do
      rm -f in out err status cmp.out
      # Standard output goes straight to a comparison with the input: endless input would fill
      # a file.
      case $in in
        endless|idle)
          mkfifo in
          if [ "$in" = endless ]; then yes > in & writer=$!; else exec 5<> in; fi
          { timeout -k 5 15 "${wrapper[@]}" twinfeed sh -c "$prog" < in 2> err
            echo $? > status; } | cmp - <(yes) > cmp.out 2>&1 || true
          exec 5>&-
          ;;
        *)
          { timeout -k 5 15 "${wrapper[@]}" twinfeed sh -c "$prog" < "$in" > out 2> err
            echo $? > status; } || true
          cmp out "$in" > cmp.out 2>&1 || true
          ;;
      esac
      status=$(cat status)
      [ "$status" -eq "$want_status" ] || { echo "$prog, $in, run $i: status $status"; return 1; }
      [ ! -s err ] || { echo "$prog, $in, run $i: $(cat err)"; return 1; }
      # cmp says "EOF on" standard output when that is a true prefix of the input.
      if [ "$want_out" = complete ] || ! grep -Eq '^cmp: EOF on (-|out)( |$)' cmp.out; then
        [ ! -s cmp.out ] || { echo "$prog, $in, run $i: $(cat cmp.out)"; return 1; }
      fi
    done
  done <<'ROWS'
-|exit 3|endless|3|prefix|3
-|kill -9 $$|endless|255|prefix|3
-|exit 3|idle|3|prefix|3
-|kill -9 $$|idle|255|prefix|3
-|exec 0<&-; sleep 0.1; exit 4|endless|4|prefix|3
-|exec 0<&-; sleep 0.1; exit 4|idle|4|prefix|3
-|exec 0<&-; sleep 0.1; exit 4|zeros|4|prefix|3
-|exec 0<&-; COPIED; exit 4|zeros|4|complete|3
-|exit 3|one|3|prefix|20
-|kill -9 $$|zeros|255|prefix|20
-|cat > /dev/null; exit 3|input|3|complete|3
-|true|one|0|complete|20
-|head -c 10000 > /dev/null|input|0|complete|10
-|exec 0<&-; sleep 0.1|zeros|0|complete|3
blocked|exit 3|endless|3|prefix|1
blocked|kill -9 $$|idle|255|prefix|1
ROWS
  # A program that cannot be run: its own line alone, and its status 1.
  for i in $(seq 20); do
    status=0
    twinfeed no-such-program-here < zeros > out 2> err || status=$?
    [ "$status" -eq 1 ] && [ "$(cat err)" = "twinfeed: Error: Error executingno-such-program-here" ] ||
      { echo "run $i: status $status, $(cat err)"; return 1; }
    head -c "$(stat -c %s out)" zeros | cmp -s - out || { echo "run $i: not a prefix"; return 1; }
  done
}

@test "a program that ends well while input goes on is collected at once; the copy goes on" {
  # No zombie is left while the tool copies on: its only child is collected as it ends.
  mkfifo in
  twinfeed sh -c 'head -n 1 > prog.out' < in > out 2> err &
  local pid=$! status=0
  exec 5> in
  seq 1 10 >&5
  wait_for test -s prog.out
  wait_for no_children "$pid"
  [ -d "/proc/$pid" ]
  seq 11 20 >&5
  exec 5>&-
  wait "$pid" || status=$?
  [ "$status" -eq 0 ]
  [ "$(cat out)" = "$(seq 1 20)" ]
  [ "$(cat prog.out)" = 1 ]
  [ ! -s err ]
}

@test "any other error writing to the program ends the tool with its line (strace)" {
  need_strace
  # The tool's first write is the first block to the program's pipe. (A sanitizer build's
  # leak check cannot run under ptrace.)
  local status=0
  ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e inject=write:error=EIO:when=1 \
    twinfeed sh -c 'cat > prog.out' < input > out 2> err || status=$?
  [ "$status" -eq 1 ]
  [ "$(cat err)" = "twinfeed: Error: Error writing to program" ]
  [ ! -s out ]
}

@test "a write that a stop and continue cut short (Ctrl-Z, fg): the rest of the block follows" {
  # Standard output is a blocking pipe, the tool's own pipe to the program is not. The reader
  # of standard output lets the first block fill its pipe, then takes one page of it, so
  # that the tool's write of the second block moves one page and sleeps with the rest still
  # to go. Once the pipe is full again the reader says so ("partial"); the tool, asleep in
  # that write, is stopped and continued, which ends the write early with part of the block
  # written. Then the reader reads everything.
  local reader='require "sys/ioctl.ph";
    sub full {
      my $n = pack("i", 0);
      ioctl(STDIN, FIONREAD(), $n) or die "FIONREAD: $!\n";
      return unpack("i", $n) == fcntl(STDIN, 1032, 0);  # F_GETPIPE_SZ
    }
    sub wait_until {
      my ($what, $test) = @_;
      for (1 .. 3000) { return if $test->(); select(undef, undef, undef, 0.01) }
      die "reader: waited 30 s in vain for $what\n";
    }
    wait_until("a full pipe", \&full);
    sysread(STDIN, my $page, 4096) == 4096 or die "read: $!\n";
    wait_until("a full pipe again", \&full);
    open(my $flag, ">", "partial") or die "partial: $!\n";
    close $flag;
    wait_until("resume", sub { -e "resume" });
    open(my $out, ">", "out") or die "out: $!\n";
    print $out $page;
    print $out $_ while sysread(STDIN, $_, 65536);'
  need_wchan
  mkfifo stdout
  perl -e "$reader" < stdout 2> reader.err &
  local reader_pid=$!
  twinfeed sh -c 'cat > prog.out' < input > stdout 2> err &
  local pid=$! status=0 stopped=0
  wait_for test -e partial
  wait_for grep -q pipe_write "/proc/$pid/wchan"
  kill -STOP "$pid"
  wait_for grep -q '^State:.*stopped' "/proc/$pid/status" || stopped=$?
  kill -CONT "$pid"
  [ "$stopped" -eq 0 ]
  touch resume
  wait "$pid" || status=$?
  [ "$status" -eq 0 ]
  wait "$reader_pid"
  [ ! -s err ]
  [ ! -s reader.err ]
  cmp input prog.out
  cmp input out
}

@test "standard output without a reader: error after the block reached the program" {
  # Standard output is a pipe whose read end is closed before the tool starts.
  local status=0
  perl -e 'pipe(my $r, my $w) or die "pipe: $!\n"; close $r;
    open(STDOUT, ">&", $w) or die "dup: $!\n"; exec @ARGV or die "exec: $!\n"' \
    twinfeed sh -c "cat > prog.out" < input 2> err || status=$?
  [ "$status" -eq 1 ]
  [ "$(cat err)" = "twinfeed: Error: Error writing to standard output" ]
  wait_for size_is prog.out 65536
  cmp -n 65536 input prog.out
}

@test "the program runs with the signal dispositions and mask the tool was started with" {
  sh -c 'grep SigIgn /proc/$$/status' > want
  twinfeed sh -c 'grep SigIgn /proc/$$/status' < /dev/null 2> got
  cmp want got
  (trap '' PIPE; twinfeed sh -c 'grep SigIgn /proc/$$/status' < /dev/null 2> got2)
  [ "$(cat got2)" != "$(cat want)" ]
  # SIGCHLD too, which the tool itself must not have ignored while it waits for the program.
  local sigs
  for sigs in CHLD INT,QUIT PIPE,CHLD,INT,QUIT; do
    "${ignoring[@]}" "$sigs" grep SigIgn /proc/self/status > want
    "${ignoring[@]}" "$sigs" twinfeed grep SigIgn /proc/self/status < /dev/null 2> got
    cmp want got
  done
  # The mask as well, though the tool itself lets SIGCHLD through.
  "${blocking[@]}" grep SigBlk /proc/self/status > want
  "${blocking[@]}" twinfeed grep SigBlk /proc/self/status < /dev/null 2> got
  cmp want got
  [ "$(cat want)" != "$(grep SigBlk /proc/self/status)" ]
}

@test "a failed read of standard input: the program is waited for, then status 1" {
  run twinfeed sh -c 'cat > /dev/null; echo done > marker' < /
  [ "$status" -eq 1 ]
  [ "$output" = "twinfeed: Error: Error reading standard input" ]
  [ "$(cat marker)" = "done" ]
}

@test "hostile starts: closed descriptors, ignored or blocked signals, non-blocking ends" {
  need_wchan
  set -o pipefail
  # PROG copies its input to prog.out, writes "ran" on standard error and exits 3; NOISY
  # does the same after sending SIGINT and SIGQUIT to the tool and to itself, as a
  # terminal's ^C and ^\ would. The slow writer stops after 5000 bytes until the program
  # has them, so that the next read finds nothing yet. The slow reader takes one page of the
  # first block, which fills its pipe, and reads on only once the pipe is full again: the
  # second block has then been taken in part, and its rest must wait for room. (The reader
  # of socket_out writes "out" after the tool has ended.)
  local body='cat > prog.out; echo ran >&2; exit 3'
  local prog="sh -c '$body'" noisy="sh -c 'kill -INT \$PPID \$\$; kill -QUIT \$PPID \$\$; $body'"
  slow_writer() { head -c 5000 input; wait_for size_is prog.out 5000 || return 1; tail -c +5001 input; }
  slow_reader() {
    { dd bs=4096 count=1 iflag=fullblock status=none; wait_for stdin_pipe_full >&2 || return 1; cat; } > out
  }
  # What prog.out holds, and standard output too where it is kept | the standard error
  # expected ("-": closed) | how twinfeed is run; its status must be the program's, 3.
  local copy want_err how status
  while IFS='|' read -r copy want_err how; do
    rm -f prog.out out err
    how=${how//PROG/"$prog"}
    status=0
    eval "${how//NOISY/"$noisy"}" || status=$?
    [ "$status" -eq 3 ] || { echo "$how: status $status"; return 1; }
    [ "$copy" = input ] || : > input
    cmp input prog.out || { echo "$how: prog.out differs"; return 1; }
    [ ! -e out ] || wait_for cmp -s input out || { echo "$how: out differs"; return 1; }
    if [ "$want_err" = - ]; then
      [ ! -e err ]
    else
      [ "$(cat err)" = "$want_err" ] || { echo "$how: $(cat err)"; return 1; }
    fi
    seq 1 100000 > input
  done <<'ROWS'
empty|ran|twinfeed PROG <&- > out 2> err
input|ran|twinfeed PROG < input >&- 2> err
input|-|twinfeed PROG < input > out 2>&-
empty|-|twinfeed PROG <&- >&- 2>&-
input|ran|"${ignoring[@]}" CHLD twinfeed PROG < input > out 2> err
input|ran|"${ignoring[@]}" INT,QUIT twinfeed NOISY < input > out 2> err
input|ran|"${blocking[@]}" twinfeed PROG < input > out 2> err
input|ran|slow_writer | "${nonblocking[@]}" 0 twinfeed PROG > out 2> err
input|ran|"${nonblocking[@]}" 1 twinfeed PROG < input 2> err | slow_reader
input|ran|"${socket_out[@]}" twinfeed PROG < input 2> err
ROWS
}

@test "started with SIGCHLD ignored: a program that ends at once keeps its status (strace)" {
  need_strace
  # Each signal call of the tool itself (strace does not follow the child) takes 0.3 s, so
  # the program has long ended before the tool makes its last one. (A sanitizer build's leak
  # check cannot run under ptrace.)
  local status=0
  ASAN_OPTIONS=detect_leaks=0 "${ignoring[@]}" CHLD \
    strace -qq -o /dev/null -e inject=rt_sigaction:delay_enter=300000 \
    twinfeed sh -c 'exit 3' < /dev/null > out 2> err || status=$?
  [ "$status" -eq 3 ]
  [ ! -s err ]
}
