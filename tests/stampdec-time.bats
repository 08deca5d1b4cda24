#!/usr/bin/env bats
# Black-box tests of stampdec --local and --utc: the label's time as a date and time.

load helpers

# zone_rows OPTION: reads rows "zone|input|expected output" (printf %b escapes) and runs
# "stampdec OPTION" on each input with TZ set to the zone; reports every row that differs.
zone_rows() {
  local option=$1 zone in want bad=0
  while IFS='|' read -r zone in want; do
    [ -n "$zone" ] || continue
    printf '%b' "$in" > "$BATS_TEST_TMPDIR/in"
    printf '%b' "$want" > "$BATS_TEST_TMPDIR/want"
    TZ=$zone stampdec "$option" < "$BATS_TEST_TMPDIR/in" > "$BATS_TEST_TMPDIR/got" \
      2> "$BATS_TEST_TMPDIR/err"
    local status=$?
    if ! cmp -s "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got" ||
       [ "$status" -ne 0 ] || [ -s "$BATS_TEST_TMPDIR/err" ]; then
      echo "row: $zone $in"
      echo "want: $(cat "$BATS_TEST_TMPDIR/want")"
      echo "got:  $(cat "$BATS_TEST_TMPDIR/got") status $status $(cat "$BATS_TEST_TMPDIR/err")"
      bad=1
    fi
  done
  return $bad
}

# The zone files, where the system keeps them.
zone_dir() { echo "${TZDIR:-/usr/share/zoneinfo}"; }

# skip_without_zones ZONE...: skips the test, saying so, unless the system has data for every
# zone named.
skip_without_zones() {
  local zone
  for zone in "$@"; do
    [ -f "$(zone_dir)/$zone" ] ||
      skip "no zone data for $zone in $(zone_dir) (Debian package tzdata)"
  done
}

# The expected times below come from date(1), TZ=ZONE date -d @SECONDS '+%F %T', for the
# label's seconds less 10, and agree with tai64nlocal. Each zone is given as a POSIX rule,
# which needs no zone data, and again by name further down: EST5EDT is New York's rule
# (daylight saving time on in March, off in November, the hour from 1:00 to 2:00 twice), the
# Chatham Islands' is +12:45 and +13:45, Lord Howe Island's moves its clock by half an hour.

@test "--utc: ISO 8601 in UTC at the epoch edge, in 2038 and at the end of the range" {
  # The label's seconds are unsigned: below 10 they stand for 1969.
  zone_rows --utc <<'ROWS'
UTC0|@400000000000000000000000 a\n|1969-12-31T23:59:50.000000000Z a\n
UTC0|@400000000000000900000001 a\n|1969-12-31T23:59:59.000000001Z a\n
UTC0|@400000000000000a3b9ac9ff a\n|1970-01-01T00:00:00.999999999Z a\n
UTC0|@400000004b2d05e0075bcd15 ok\n|2009-12-19T16:56:54.123456789Z ok\n
UTC0|@400000008000000900000000\n|2038-01-19T03:14:07.000000000Z\n
UTC0|@400000008000000a00000000\n|2038-01-19T03:14:08.000000000Z\n
UTC0|@40000000f4d41f8900000000\n|2100-02-28T23:59:59.000000000Z\n
UTC0|@40000000f4d41f8a00000000\n|2100-03-01T00:00:00.000000000Z\n
UTC0|@40000000ffffffff00000000\n|2106-02-07T06:28:05.000000000Z\n
EST5EDT,M3.2.0,M11.1.0|@40000000604db47a00000000\n|2021-03-14T07:00:00.000000000Z\n
:/nonexistent|@40000000ffffffff00000000\n|2106-02-07T06:28:05.000000000Z\n
ROWS
}

@test "--local: the time in TZ's zone over the range, clock changes both ways, odd offsets" {
  zone_rows --local <<'ROWS'
UTC0|@400000000000000000000000 a\n|1969-12-31 23:59:50.000000000 a\n
UTC0|@400000000000000a3b9ac9ff a\n|1970-01-01 00:00:00.999999999 a\n
UTC0|@400000008000000900000000\n|2038-01-19 03:14:07.000000000\n
UTC0|@400000008000000a00000000\n|2038-01-19 03:14:08.000000000\n
UTC0|@40000000ffffffff00000000\n|2106-02-07 06:28:05.000000000\n
EST5EDT,M3.2.0,M11.1.0|@400000000000000000000000 a\n|1969-12-31 18:59:50.000000000 a\n
EST5EDT,M3.2.0,M11.1.0|@40000000604db47900000000\n|2021-03-14 01:59:59.000000000\n
EST5EDT,M3.2.0,M11.1.0|@40000000604db47a00000000\n|2021-03-14 03:00:00.000000000\n
EST5EDT,M3.2.0,M11.1.0|@4000000061876b6900000000\n|2021-11-07 01:59:59.000000000\n
EST5EDT,M3.2.0,M11.1.0|@4000000061876b6a00000000\n|2021-11-07 01:00:00.000000000\n
EST5EDT,M3.2.0,M11.1.0|@400000008000000900000000\n|2038-01-18 22:14:07.000000000\n
EST5EDT,M3.2.0,M11.1.0|@40000000ffffffff00000000\n|2106-02-07 01:28:05.000000000\n
<+0545>-5:45|@400000000000000000000000\n|1970-01-01 05:44:50.000000000\n
<+0545>-5:45|@400000005fee660a00000000\n|2021-01-01 05:45:00.000000000\n
<+0545>-5:45|@40000000ffffffff00000000\n|2106-02-07 12:13:05.000000000\n
<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45|@40000000606874e900000000\n|2021-04-04 03:44:59.000000000\n
<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45|@40000000606874ea00000000\n|2021-04-04 02:45:00.000000000\n
<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45|@40000000614f2b6900000000\n|2021-09-26 02:44:59.000000000\n
<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45|@40000000614f2b6a00000000\n|2021-09-26 03:45:00.000000000\n
<+1030>-10:30<+11>-11,M10.1.0,M4.1.0|@40000000606882f900000000\n|2021-04-04 01:59:59.000000000\n
<+1030>-10:30<+11>-11,M10.1.0,M4.1.0|@40000000606882fa00000000\n|2021-04-04 01:30:00.000000000\n
<+1030>-10:30<+11>-11,M10.1.0,M4.1.0|@4000000061587b0100000000\n|2021-10-03 01:59:59.000000000\n
<+1030>-10:30<+11>-11,M10.1.0,M4.1.0|@4000000061587b0200000000\n|2021-10-03 02:30:00.000000000\n
ROWS
}

@test "--local with the system's zone data: New York, Kathmandu, Chatham, Lord Howe" {
  skip_without_zones America/New_York Asia/Kathmandu Pacific/Chatham Australia/Lord_Howe
  # Kathmandu went from +05:30 to +05:45 at the start of 1986: a quarter of an hour lost.
  zone_rows -l <<'ROWS'
America/New_York|@400000000000000000000000 a\n|1969-12-31 18:59:50.000000000 a\n
America/New_York|@40000000604db47900000000\n|2021-03-14 01:59:59.000000000\n
America/New_York|@40000000604db47a00000000\n|2021-03-14 03:00:00.000000000\n
America/New_York|@4000000061876b6900000000\n|2021-11-07 01:59:59.000000000\n
America/New_York|@4000000061876b6a00000000\n|2021-11-07 01:00:00.000000000\n
America/New_York|@400000008000000900000000\n|2038-01-18 22:14:07.000000000\n
America/New_York|@40000000ffffffff00000000\n|2106-02-07 01:28:05.000000000\n
Asia/Kathmandu|@400000000000000000000000\n|1970-01-01 05:29:50.000000000\n
Asia/Kathmandu|@400000001e1830b100000000\n|1985-12-31 23:59:59.000000000\n
Asia/Kathmandu|@400000001e1830b200000000\n|1986-01-01 00:15:00.000000000\n
Asia/Kathmandu|@400000005fee660a00000000\n|2021-01-01 05:45:00.000000000\n
Pacific/Chatham|@40000000606874e900000000\n|2021-04-04 03:44:59.000000000\n
Pacific/Chatham|@40000000606874ea00000000\n|2021-04-04 02:45:00.000000000\n
Pacific/Chatham|@40000000614f2b6900000000\n|2021-09-26 02:44:59.000000000\n
Pacific/Chatham|@40000000614f2b6a00000000\n|2021-09-26 03:45:00.000000000\n
Australia/Lord_Howe|@40000000606882f900000000\n|2021-04-04 01:59:59.000000000\n
Australia/Lord_Howe|@40000000606882fa00000000\n|2021-04-04 01:30:00.000000000\n
Australia/Lord_Howe|@4000000061587b0100000000\n|2021-10-03 01:59:59.000000000\n
Australia/Lord_Howe|@4000000061587b0200000000\n|2021-10-03 02:30:00.000000000\n
ROWS
}

@test "--local and --utc convert the same pieces as plain stampdec; the rest passes unchanged" {
  # Upper case is read; the nanoseconds keep their last nine digits; a short label, one not at
  # the start of a line, another prefix and a NUL byte among the digits as plain stampdec has
  # them (a NUL counts as -1, and ffffffff is the end of the range).
  zone_rows --utc <<'ROWS'
UTC0|@400000004B2D05E0075BCD15 ok\n|2009-12-19T16:56:54.123456789Z ok\n
UTC0|@400000000000000aFFFFFFFF\n|1970-01-01T00:00:00.294967295Z\n
UTC0|@400000000000000a3b9aca00\n|1970-01-01T00:00:00.000000000Z\n
UTC0|@400000000000000a00000000rest\n|1970-01-01T00:00:00.000000000Zrest\n
UTC0|@400000000000000a00000000|1970-01-01T00:00:00.000000000Z
UTC0|@400000000000000a0000000\n|@400000000000000a0000000\n
UTC0|@400000000000000a0000000|@400000000000000a0000000
UTC0| @400000000000000a00000000\n| @400000000000000a00000000\n
UTC0|@400000010000000a00000000\n|@400000010000000a00000000\n
UTC0|\n\nplain\n|\n\nplain\n
UTC0|@40000000\x00fffffff00000000 t\n|2106-02-07T06:28:05.000000000Z t\n
UTC0|x\n@400000000000000b00000000 y\nz|x\n1970-01-01T00:00:01.000000000Z y\nz
ROWS
  # The last two rows are where tai64nlocal writes nothing: it reads on through the hexadecimal
  # digits after the label, and drops a label at the very end of the input.
  zone_rows --local <<'ROWS'
<+0545>-5:45|@400000004B2D05E0075BCD15 ok\n|2009-12-19 22:41:54.123456789 ok\n
<+0545>-5:45|@400000000000000aFFFFFFFF\n|1970-01-01 05:45:00.294967295\n
<+0545>-5:45|@400000000000000a0000000\n|@400000000000000a0000000\n
<+0545>-5:45| @400000000000000a00000000\n| @400000000000000a00000000\n
<+0545>-5:45|x\n@400000000000000b00000000 y\nz|x\n1970-01-01 05:45:01.000000000 y\nz
<+0545>-5:45|@400000000000000a00000000abc\n|1970-01-01 05:45:00.000000000abc\n
<+0545>-5:45|x\n@400000000000000a00000000|x\n1970-01-01 05:45:00.000000000
ROWS

  # Long lines: only the piece that begins a line is converted.
  local label=@400000000000000b00000003 utc=1970-01-01T00:00:01.000000003Z x4070 x4095 y880
  x4070=$(printf 'x%.0s' $(seq 4070))
  x4095=$(printf 'x%.0s' $(seq 4095))
  y880=$(printf 'y%.0s' $(seq 880))
  stampdec_utc() { stampdec --utc; }
  expanded_rows stampdec_utc label="$label" utc="$utc" x4070="$x4070" x4095="$x4095" \
    y880="$y880" <<'ROWS'
<label><x4070>\n|<utc><x4070>\n
<label><x4070><label><y880>\n|<utc><x4070><label><y880>\n
<x4095><label>\n|<x4095><label>\n
<x4070><label><label>\n<label>\n|<x4070><label><label>\n<utc>\n
<x4095><x4095><label>|<x4095><x4095><label>
ROWS
}

@test "the option counts only as the first argument; --help and --version only alone" {
  # Each row: the arguments (split by the shell) | the output for one labelled line.
  local args want got
  while IFS='|' read -r args want; do
    # shellcheck disable=SC2086 # the arguments are meant to be split
    got=$(printf '@400000000000000a00000005 x\n' | TZ='<+0545>-5:45' stampdec $args)
    [ "$got" = "$want" ] || { echo "stampdec $args: $got"; return 1; }
  done <<'ROWS'
--local|1970-01-01 05:45:00.000000005 x
-l|1970-01-01 05:45:00.000000005 x
--utc|1970-01-01T00:00:00.000000005Z x
-u|1970-01-01T00:00:00.000000005Z x
--local --help|1970-01-01 05:45:00.000000005 x
-u --version|1970-01-01T00:00:00.000000005Z x
--local x y|1970-01-01 05:45:00.000000005 x
--help --local|0000000010.000000005 x
x --utc|0000000010.000000005 x
--locale|0000000010.000000005 x
-lu|0000000010.000000005 x
--UTC|0000000010.000000005 x
|0000000010.000000005 x
ROWS
}

# labels_around ZONE: writes generated labelled lines to standard output: the seconds on
# either side of every change of the zone's offset between 1969 and 2106 (as zdump lists
# them), the edges of the range, and thousands of seconds across it, some in runs of a second
# repeated or a second after another, each with nanoseconds below 10^9 and a line of text,
# or none. The same lines every run.
labels_around() {
  {
    zdump -v -c 1969,2107 "$1" 2> /dev/null | awk '/ UT = / { print $2, $3, $4, $5, $6 }' |
      date -u -f - +%s 2> /dev/null
  } | awk 'function line(clock) {
             if (clock < -10 || clock > 4294967285) return
             printf "@40000000%08x%08x", clock + 10, int(rand() * 1000000000)
             n++; print (n % 5 ? " line " n : "") }
           BEGIN { srand(11) }
           { line($1 - 1); line($1); line($1); line($1 + 1) }
           END {
             for (s = -10; s < 20; s++) line(s)
             for (s = 2147483630; s < 2147483660; s++) line(s)
             for (s = 4294967270; s <= 4294967285; s++) line(s)
             for (i = 0; i < 6000; i++) {
               r = rand()
               if (r < 0.5) s = int(rand() * 4294967296) - 10; else if (r < 0.75) s++
               line(s)
             }
           }'
}

# compare_with_tai64nlocal ZONE...: runs tai64nlocal and stampdec --local with TZ set to each
# zone on the zone's generated lines; reports the first lines that differ in each zone.
compare_with_tai64nlocal() {
  local zone bad=0
  for zone in "$@"; do
    labels_around "$zone" > "$BATS_TEST_TMPDIR/labels"
    [ "$(wc -l < "$BATS_TEST_TMPDIR/labels")" -gt 6000 ] || { echo "$zone: too few"; return 1; }
    TZ=$zone tai64nlocal < "$BATS_TEST_TMPDIR/labels" > "$BATS_TEST_TMPDIR/want"
    TZ=$zone stampdec --local < "$BATS_TEST_TMPDIR/labels" > "$BATS_TEST_TMPDIR/got"
    if ! cmp -s "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got"; then
      echo "TZ=$zone: tai64nlocal (<) and stampdec --local (>) differ:"
      diff "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got" | head -n 6
      bad=1
    fi
  done
  return $bad
}

skip_without_tai64nlocal() {
  command -v tai64nlocal > /dev/null ||
    skip "tai64nlocal is not installed (Debian package daemontools)"
}

@test "--local writes what tai64nlocal writes: UTC and zones given as POSIX rules" {
  skip_without_tai64nlocal
  # An empty TZ and a zone file that does not exist both mean UTC, to both.
  compare_with_tai64nlocal UTC0 "" :/nonexistent EST5EDT,M3.2.0,M11.1.0 '<+0545>-5:45' \
    '<-0330>3:30' '<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45' \
    '<+1030>-10:30<+11>-11,M10.1.0,M4.1.0' 'GMT0BST,M3.5.0/1,M10.5.0'
}

@test "--local writes what tai64nlocal writes: the system's zones, its leap seconds, no TZ" {
  skip_without_tai64nlocal
  skip_without_zones America/New_York Europe/Dublin Asia/Kathmandu Pacific/Chatham \
    Australia/Lord_Howe America/St_Johns Africa/Casablanca right/Europe/Berlin
  # Dublin's daylight saving time is negative in the zone data; Casablanca changes its clock
  # around Ramadan; the right/ zones count leap seconds, 23:59:60 included.
  compare_with_tai64nlocal America/New_York Europe/Dublin Asia/Kathmandu Pacific/Chatham \
    Australia/Lord_Howe America/St_Johns Africa/Casablanca right/Europe/Berlin
  # With TZ unset both read the system's own zone.
  labels_around Europe/Berlin > "$BATS_TEST_TMPDIR/labels"
  env -u TZ tai64nlocal < "$BATS_TEST_TMPDIR/labels" > "$BATS_TEST_TMPDIR/want"
  env -u TZ stampdec --local < "$BATS_TEST_TMPDIR/labels" > "$BATS_TEST_TMPDIR/got"
  cmp "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got"
}

@test "--utc is tai64nlocal's time in UTC, written as ISO 8601" {
  skip_without_tai64nlocal
  labels_around UTC0 > "$BATS_TEST_TMPDIR/labels"
  TZ=UTC0 tai64nlocal < "$BATS_TEST_TMPDIR/labels" |
    sed -E 's/^([0-9]{4}-[0-9]{2}-[0-9]{2}) ([0-9:]{8}\.[0-9]{9})/\1T\2Z/' \
    > "$BATS_TEST_TMPDIR/want"
  # TZ does not matter to --utc.
  TZ=America/New_York stampdec --utc < "$BATS_TEST_TMPDIR/labels" > "$BATS_TEST_TMPDIR/got"
  cmp "$BATS_TEST_TMPDIR/want" "$BATS_TEST_TMPDIR/got"
}
