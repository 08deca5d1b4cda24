# Shared by the bats files: the programs under test come from $BIN, stand-ins from tests/bin.
PATH="$BIN:$PATH"
bats_require_minimum_version 1.5.0   # run ! and run -N

# filter_rows PROG: reads rows "input<TAB>expected output" (printf %b escapes) from standard
# input, runs PROG on each input and compares the bytes; reports every row that differs.
filter_rows() {
  local prog=$1 in want bad=0
  while IFS=$'\t' read -r in want; do
    [ -n "$in$want" ] || continue
    printf '%b' "$in" > "$BATS_TEST_TMPDIR/in"
    printf '%b' "$want" > "$BATS_TEST_TMPDIR/want"
    "$prog" < "$BATS_TEST_TMPDIR/in" > "$BATS_TEST_TMPDIR/got" 2> "$BATS_TEST_TMPDIR/err"
    local status=$?
    if ! cmp -s "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got" ||
       [ "$status" -ne 0 ] || [ -s "$BATS_TEST_TMPDIR/err" ]; then
      echo "row: $in"
      echo "want: $(od -c < "$BATS_TEST_TMPDIR/want")"
      echo "got:  $(od -c < "$BATS_TEST_TMPDIR/got") status $status"
      bad=1
    fi
  done
  return $bad
}

# expanded_rows PROG NAME=VALUE...: like filter_rows, for rows too long to write out: in each
# "input|expected output" row (printf %b escapes), <NAME> stands for VALUE. Reports the
# first row that differs.
expanded_rows() {
  local prog=$1 in want pair
  shift
  expand() {
    local s=$1
    for pair in "${@:2}"; do s=${s//<${pair%%=*}>/${pair#*=}}; done
    printf '%b' "$s"
  }
  while IFS='|' read -r in want; do
    expand "$in" "$@" > "$BATS_TEST_TMPDIR/in"
    expand "$want" "$@" > "$BATS_TEST_TMPDIR/want"
    "$prog" < "$BATS_TEST_TMPDIR/in" > "$BATS_TEST_TMPDIR/got"
    cmp "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got" || { echo "row: $in"; return 1; }
  done
}

# fifo_empty FIFO: nothing waits in the FIFO to be read (asked without reading it): its reader
# has taken what was written, which the writer's return does not say.
fifo_empty() {
  perl -e 'sysopen(my $f, $ARGV[0], 04000) or die "$ARGV[0]: $!\n";   # O_RDONLY | O_NONBLOCK
           ioctl($f, 0x541B, my $n = pack("i", 0)) or die "FIONREAD: $!\n";
           exit(unpack("i", $n) == 0 ? 0 : 1)' "$1"
}

size_is() { [ "$(stat -c %s "$1" 2> /dev/null)" = "$2" ]; }
line_count_is() { [ "$(wc -l < "$1" 2> /dev/null)" = "$2" ]; }

# pause SECONDS: sleeps without a process of its own: a read with a time-out from a FIFO that
# nobody writes, opened for this read alone (so that no program started later inherits it).
# The wait loops pause thousands of times a run, and each fork of the test's shell costs more
# than the check it waits on.
pause() {
  local fifo=$BATS_RUN_TMPDIR/pause
  [ -p "$fifo" ] || mkfifo "$fifo" || { sleep "$1"; return; }
  read -r -t "$1" _ <> "$fifo" || true
}

# ended PID: the process has ended, whether or not it has been waited for.
ended() {
  local stat
  read -r stat 2> /dev/null < "/proc/$1/stat" || return 0
  stat=${stat##*) }   # the name before it may hold spaces and parentheses
  [ "${stat:0:1}" = Z ]
}

# wait_for COMMAND...: retries a test command until it succeeds, for up to WAIT_SECONDS (30):
# generous, so that a busy machine only makes a test slower, never makes it fail. The first
# tries come quickly, then every tenth of a second. On time-out it says what it waited for.
wait_for() {
  local deadline=$((SECONDS + ${WAIT_SECONDS:-30})) wait=0.01
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "timed out after ${WAIT_SECONDS:-30} s waiting for: $*" >&2
      return 1
    fi
    pause "$wait"
    case $wait in 0.01) wait=0.03 ;; *) wait=0.1 ;; esac
  done
}

# A prefix that starts a command the way a hostile parent may: with every signal blocked (a
# mask is inherited across exec).
blocking=(perl -MPOSIX -e 'my $all = POSIX::SigSet->new; $all->fillset;
  sigprocmask(SIG_BLOCK, $all) or die "sigprocmask: $!\n"; exec @ARGV or die "exec: $!\n"')
