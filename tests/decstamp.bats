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
  run decstamp --help -x < /dev/null
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  printf '1.5\n' | decstamp a b c > "$BATS_TEST_TMPDIR/got"
  [ "$(cat "$BATS_TEST_TMPDIR/got")" = "@400000000000000100000005" ]
}

@test "long lines: only the piece that begins a line gets a label; the rest passes unchanged" {
  local zero=@400000000000000000000000 x4095 y900
  x4095=$(printf 'x%.0s' $(seq 4095))
  y900=$(printf 'y%.0s' $(seq 900))
  # Each row: the input lines and the output lines, with <name> for the pieces above. A line
  # of 4095 bytes and its newline are two pieces, the second the newline alone, which gets no
  # label; digits at the start of a later piece are text; the line after a long line begins a
  # line again.
  expanded_rows decstamp zero="$zero" x4095="$x4095" y900="$y900" <<'ROWS'
<x4095>\n|<zero><x4095>\n
<x4095>12.5<y900>\n|<zero><x4095>12.5<y900>\n
<x4095>\n3.5 z\n|<zero><x4095>\n@400000000000000300000005 z\n
12.5<x4095><x4095>|@400000000000000c00000005<x4095><x4095>
ROWS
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

@test "round trip over line lengths: labelled lines of 0 to 20000 bytes of text come back whole" {
  # Each line: a label (lower or upper case, nanoseconds below 10^9), then L bytes of text
  # that begins with a space and is full of labels and decimal numbers, so that whatever
  # begins a later piece of the line looks like a time. L runs over 0 to 200, a window around
  # each length where the label and text (25 + L bytes, stampdec's input) or the decimal form
  # and text (20 + L, decstamp's input) cross a multiple of 4095 bytes, and on in steps of 53
  # up to 20000.
  awk 'function line(n, s, t) {
         s = sprintf("@40000000%08x%08x", int(rand() * 4294967296), int(rand() * 1000000000));
         if (n % 2) s = toupper(s);
         t = n == 0 ? "" : " " substr(text, 1 + n % 31, n - 1);
         printf "%s%s\n", s, t }
       BEGIN { srand(19);
         while (length(text) < 20100) text = text " @400000004b2d05e0075bcd15 1.5 ";
         for (n = 0; n <= 200; n++) line(n);
         for (k = 1; k <= 4; k++) for (n = 4095 * k - 70; n <= 4095 * k - 10; n++) line(n);
         for (n = 201; n < 20000; n += 53) line(n);
         line(20000) }' > "$BATS_TEST_TMPDIR/labels"
  stampdec < "$BATS_TEST_TMPDIR/labels" | decstamp > "$BATS_TEST_TMPDIR/back"
  awk '{ print tolower(substr($0, 1, 25)) substr($0, 26) }' "$BATS_TEST_TMPDIR/labels" \
    > "$BATS_TEST_TMPDIR/want"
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
