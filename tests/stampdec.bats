#!/usr/bin/env bats
# Black-box tests of stampdec.

load helpers

@test "labels become decimal seconds.nanoseconds; other lines pass unchanged" {
  # Expected values worked out by hand from the hexadecimal digits; a byte that is not a
  # hexadecimal digit counts as -1 and fills its place and every place to its left with f.
  filter_rows stampdec <<'ROWS'
@400000004b2d05e0075bcd15 ok\n	1261241824.123456789 ok\n
@400000004B2D05E0075BCD15 ok\n	1261241824.123456789 ok\n
@400000008000000000000000\n	2147483648.000000000\n
@40000000ffffffff00000000\n	4294967295.000000000\n
@40000000000000013b9aca00\n	0000000001.000000000\n
@4000000000000000ffffffff\n	0000000000.294967295\n
@4000000012x4567800000000\n	4294203000.000000000\n
@40000000000000010000000Zrest\n	0000000001.294967295rest\n
@400000000000000000000007abc\n	0000000000.000000007abc\n
@400000010000000000000000\n	@400000010000000000000000\n
 @400000004b2d05e0075bcd15\n	 @400000004b2d05e0075bcd15\n
@4000000\n	@4000000\n
@400000004b2d05e0075bcd15	1261241824.123456789
@400000004b2d05e0075bcd1\n	@400000004b2d05e0075bcd1\n
@400000004b2d05e0075bcd1	@400000004b2d05e0075bcd1
@40000000\n	@40000000\n
x\n@400000000000000100000000 y\nz	x\n0000000001.000000000 y\nz
ROWS
}

@test "NUL bytes are data: a NUL among the digits is not a hex digit, others pass through" {
  filter_rows stampdec <<'ROWS'
a\0b\nc\n	a\0b\nc\n
@400000000000000100000000\0x\n	0000000001.000000000\0x\n
@40000000000000010000000\x00 t\n	0000000001.294967295 t\n
ROWS
}

@test "empty input gives no output, and arguments change nothing" {
  run stampdec --help -x < /dev/null
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  printf '@400000000000000100000000\n' | stampdec a b c > "$BATS_TEST_TMPDIR/got"
  [ "$(cat "$BATS_TEST_TMPDIR/got")" = "0000000001.000000000" ]
}

@test "long lines: only the piece that begins a line is converted; the rest passes unchanged" {
  local label=@400000000000000200000003 dec=0000000002.000000003
  local x4070 x4095 y880
  x4070=$(printf 'x%.0s' $(seq 4070))
  x4095=$(printf 'x%.0s' $(seq 4095))
  y880=$(printf 'y%.0s' $(seq 880))
  # Each row: the input lines and the output lines, with <name> for the pieces above. A line
  # of 4095 bytes and its newline are two pieces, the second the newline alone; a label at the
  # start of a later piece of a line, or in the middle of one, is text; the line after a long
  # line begins a line again.
  expanded_rows stampdec label="$label" dec="$dec" x4070="$x4070" x4095="$x4095" y880="$y880" <<'ROWS'
<label><x4070>\n|<dec><x4070>\n
<label><x4070><label><y880>\n|<dec><x4070><label><y880>\n
<x4095><label>\n|<x4095><label>\n
<x4070><label><label>\n<label>\n|<x4070><label><label>\n<dec>\n
<label><x4070>\n<label>\n|<dec><x4070>\n<dec>\n
<x4095><x4095><label>|<x4095><x4095><label>
ROWS
}

@test "a line appears on the output while the writer still holds the pipe open" {
  mkfifo "$BATS_TEST_TMPDIR/in"
  stampdec < "$BATS_TEST_TMPDIR/in" > "$BATS_TEST_TMPDIR/got" &
  exec 5> "$BATS_TEST_TMPDIR/in"
  printf '@400000000000000100000000 first\n' >&5
  wait_for grep -q '^0000000001.000000000 first$' "$BATS_TEST_TMPDIR/got"
  printf 'second\n' >&5
  wait_for grep -q '^second$' "$BATS_TEST_TMPDIR/got"
  exec 5>&-
  wait
}

@test "failures are reported: a full disk and an unreadable input exit 1 with one line" {
  printf '@400000000000000100000000\n' > "$BATS_TEST_TMPDIR/in"
  run sh -c 'stampdec < "$1" > /dev/full' _ "$BATS_TEST_TMPDIR/in"
  [ "$status" -eq 1 ]
  [ "$output" = "stampdec: error writing standard output: No space left on device" ]
  run stampdec < /
  [ "$status" -eq 1 ]
  [ "$output" = "stampdec: error reading standard input: Is a directory" ]
}
