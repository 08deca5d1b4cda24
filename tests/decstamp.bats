#!/usr/bin/env bats
# Black-box tests of decstamp.

load helpers

@test "leading decimal time becomes a label; every line gets one" {
  # Expected labels worked out by hand: the seconds and the unscaled fraction, each modulo
  # 2^32, as eight lower-case hexadecimal digits.
  filter_rows decstamp <<'ROWS'
1261241824.123456789 ok\n	@400000004b2d05e0075bcd15 ok\n
1.5\n	@400000000000000100000005\n
1.500000000\n	@40000000000000011dcd6500\n
12abc\n	@400000000000000c00000000abc\n
1.2.3\n	@400000000000000100000002.3\n
4294967297\n	@400000000000000100000000\n
99999999999999999999999\n	@40000000f67fffff00000000\n
0.1234567890\n	@4000000000000000499602d2\n
hello\n	@400000000000000000000000hello\n
-5\n	@400000000000000000000000-5\n
 5\n	@400000000000000000000000 5\n
.25 x\n	@400000000000000000000019 x\n
.\n	@400000000000000000000000\n
\n	@400000000000000000000000\n
7	@400000000000000700000000
a\n\nb	@400000000000000000000000a\n@400000000000000000000000\n@400000000000000000000000b
1\x002 x\n	@400000000000000100000000\x002 x\n
ROWS
}

@test "empty input gives no output, and arguments change nothing" {
  run decstamp --help < /dev/null
  [ "$status" -eq 0 ]
  [ -z "$output" ]
}

@test "long lines: every piece gets a label of its own" {
  local zero=@400000000000000000000000 x4095 x4070
  x4095=$(printf 'x%.0s' $(seq 4095))
  x4070=$(printf 'x%.0s' $(seq 4070))
  # 4095 bytes before the newline: the newline is a piece of its own and gets a label.
  printf '%s\n' "$x4095" | decstamp > "$BATS_TEST_TMPDIR/got"
  printf '%s%s%s\n' "$zero" "$x4095" "$zero" > "$BATS_TEST_TMPDIR/want"
  cmp "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got"
  # 5000 bytes: pieces of 4095 and 906; digits at the start of the second are read.
  printf '%s%s%s\n' "$x4095" 12.5 "$(printf 'y%.0s' $(seq 900))" | decstamp > "$BATS_TEST_TMPDIR/got"
  printf '%s%s%s%s\n' "$zero" "$x4095" @400000000000000c00000005 "$(printf 'y%.0s' $(seq 900))" \
    > "$BATS_TEST_TMPDIR/want"
  cmp "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got"
}

@test "round trip: decstamp gives back stampdec's labels in lower case" {
  # 20000 generated labels with nanoseconds below 10^9, mixed case, some with text after.
  awk 'BEGIN { srand(7); for (i = 0; i < 20000; i++) {
         s = sprintf("@40000000%08x%08x", int(rand() * 4294967296), int(rand() * 1000000000));
         if (i % 3 == 0) s = toupper(s);
         printf "%s%s\n", s, (i % 2 ? " text " i : "") } }' > "$BATS_TEST_TMPDIR/labels"
  stampdec < "$BATS_TEST_TMPDIR/labels" | decstamp > "$BATS_TEST_TMPDIR/back"
  tr A-F a-f < "$BATS_TEST_TMPDIR/labels" > "$BATS_TEST_TMPDIR/want"
  cmp "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/back"
}

@test "a line appears on the output while the writer still holds the pipe open" {
  mkfifo "$BATS_TEST_TMPDIR/in"
  decstamp < "$BATS_TEST_TMPDIR/in" > "$BATS_TEST_TMPDIR/got" &
  exec 5> "$BATS_TEST_TMPDIR/in"
  printf '1.5 first\n' >&5
  wait_for grep -q '^@400000000000000100000005 first$' "$BATS_TEST_TMPDIR/got"
  exec 5>&-
  wait
}

@test "failures are reported: a full disk and an unreadable input exit 1 with one line" {
  printf '1\n' > "$BATS_TEST_TMPDIR/in"
  run sh -c 'decstamp < "$1" > /dev/full' _ "$BATS_TEST_TMPDIR/in"
  [ "$status" -eq 1 ]
  [ "$output" = "decstamp: error writing standard output: No space left on device" ]
  run decstamp < /
  [ "$status" -eq 1 ]
  [ "$output" = "decstamp: error reading standard input: Is a directory" ]
}
