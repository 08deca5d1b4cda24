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

# lossy_stream INPUT RECEIVED [NAMED]: checks that RECEIVED is INPUT with gaps, each marked:
# pieces of INPUT in order, each gap a line "fanrelay: dropped L lines, B bytes" (B the bytes
# skipped, L the newlines among them) that comes at the start of a line (a line cut by the
# gap gets its newline first), every piece after a gap beginning a line. Prints the bytes
# delivered before the first gap, the bytes dropped and the number of gaps. With NAMED, the
# bytes that fanrelay named on standard error for all its gaps: those that no marker announced
# must be the last ones of INPUT (a gap still open at the end, whose marker did not fit).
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
    my $unmarked = $ARGV[2] eq "" ? 0 : $ARGV[2] - $dropped;
    $unmarked >= 0 or die "$dropped bytes marked, $ARGV[2] named\n";
    $i + $unmarked == length $in or die "received ends at input offset $i of " . length($in) .
      ($unmarked ? ", $unmarked bytes unmarked" : "") . "\n";
    print "$first $dropped $gaps\n";
  ' "$1" "$2" "${3:-}"
}

# The other local user of the tests of what another user may make a root program do: uid and
# gid 65534 (nobody, nogroup), with no supplementary groups.
OTHER_ID=65534

# need_other_user: skips unless the tests run as root and setpriv can act as the other user;
# then lets the other user enter (not read) the test's directories, which bats makes 0700.
need_other_user() {
  [ "$(id -u)" -eq 0 ] || skip "needs root, to act as another user"
  command -v setpriv > /dev/null || skip "setpriv is not installed (Debian package util-linux)"
  local dir=$BATS_TEST_TMPDIR
  while :; do
    chmod o+x "$dir"
    [ "$dir" = "$BATS_RUN_TMPDIR" ] || [ "$dir" = / ] && break
    dir=${dir%/*}
  done
}

# other COMMAND...: runs the command as the other user.
other() { setpriv --reuid "$OTHER_ID" --regid "$OTHER_ID" --clear-groups "$@"; }

# need_strace: skips the test unless strace can trace here.
need_strace() {
  command -v strace > /dev/null || skip "strace is not installed (Debian package strace)"
  strace -qq -o /dev/null true 2> /dev/null ||
    skip "strace cannot trace here (ptrace is not allowed)"
}
