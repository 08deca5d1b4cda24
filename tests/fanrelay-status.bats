#!/usr/bin/env bats
# fanrelay's status file (FANRELAY_STATUS): kept current from the start to after the stop, in
# the status report's lines or, for a name ending in .prom, as metrics that Debian's
# Prometheus client and node_exporter's textfile collector read; rewritten atomically; a
# failure said once and nothing lost.

load fanrelay

eval "$(declare -f teardown | sed '1s/teardown/fanrelay_teardown/')"
teardown() {
  [ -n "${pid2:-}" ] && kill -9 "$pid2" 2> /dev/null
  [ -n "${exporter:-}" ] && kill "$exporter" 2> /dev/null && wait "$exporter" 2> /dev/null
  [ -n "${mnt:-}" ] && umount "$mnt" 2> /dev/null
  fanrelay_teardown
}

PYTHON=/usr/bin/python3

# need_prometheus_client: Debian's python3 with its Prometheus client, or a skip.
need_prometheus_client() {
  if ! { [ -x "$PYTHON" ] && "$PYTHON" -c 'import prometheus_client' 2> /dev/null; }; then
    skip "the Prometheus client for Python is not installed (Debian package python3-prometheus-client)"
  fi
}

# counts FILE FORM: the counts that FILE holds, as the report's lines without pid, sorted; FORM
# is "text" (the report's own lines) or "prom" (read by the Prometheus client). Empty while
# FILE is absent.
counts() {
  [ -e "$1" ] || return 0
  case $2 in
    text) sed 's/^fanrelay: status: //; s/ pid=[0-9]*//' "$1" | sort ;;
    prom) "$PYTHON" "$TESTS/metrics.py" "$1" work | sort ;;
  esac
}
report_counts() { sed 's/^fanrelay: status: //; s/ pid=[0-9]*//' <<< "$report" | sort; }

# shows FILE FORM PATTERN: the counts in FILE match the extended regular expression PATTERN.
shows() { [[ "$(counts "$1" "$2")" =~ $3 ]]; }

# same_as_report FILE FORM: FILE holds the counts of the last report.
same_as_report() { [ "$(counts "$1" "$2")" = "$(report_counts)" ]; }

@test "the status file: there once the first scan is done, follows the scans and SIGUSR1, and holds the final counts" {
  [ -x "$PYTHON" ] || skip "no /usr/bin/python3 (Debian package python3-prometheus-client)"
  # FANRELAY_STATUS | the file, from the test's directory | its form. A relative name is
  # taken from the served directory, where a plain file or a hidden subdirectory is no logger.
  while IFS='|' read -r value file form; do
    [ "$form" = text ] || need_prometheus_client
    rm -rf work in err && mkdir -p work/.state
    logger a
    # What a run killed with -9 leaves behind is overwritten.
    local temp
    temp=$(dirname "$file")/.$(basename "$file").tmp
    echo junk > "$temp"
    chmod 600 "$temp"
    START_ENV="FANRELAY_STATUS=$value" start
    wait_for shows "$file" "$form" 'read=0 loggers=1 ring=0 input=open'
    [ "$(stat -c %a "$file")" = 644 ] && [ ! -e "$temp" ] ||
      { echo "$value: mode $(stat -c %a "$file")"; ls -la "$(dirname "$file")"; return 1; }
    logger b
    kill -ALRM "$pid"
    wait_for shows "$file" "$form" 'loggers=2 '
    printf 'one\ntwo\n' >&5
    wait_for holds a 8
    wait_for holds b 8
    status
    [ "$(head -n 1 <<< "$report")" = "fanrelay: status: read=8 loggers=2 ring=0 input=open" ]
    # The file is rewritten right after the report, from the same counts.
    wait_for same_as_report "$file" "$form" ||
      { echo "$value: $(counts "$file" "$form") against $report"; return 1; }
    [ "$form" != text ] || wait_for cmp -s "$file" <(printf '%s\n' "$report")
    finish
    [ "$(counts "$file" "$form")" = "$(printf '%s\n' \
      'logger=a taken=8 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
      'logger=b taken=8 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
      'read=8 loggers=2 ring=0 input=ended')" ] || { echo "$value: $(counts "$file" "$form")"; return 1; }
    [ "$(stat -c %a "$file")" = 644 ]
    [ -z "$(find . -name '*.tmp')" ] || { echo "left: $(find . -name '*.tmp')"; return 1; }
    [ -z "$(errors | grep -v 'status:')" ] || { echo "$value:"; cat err; return 1; }
    nothing_left
  done <<ROWS
status|work/status|text
fanrelay.prom|work/fanrelay.prom|prom
.state/fanrelay.prom|work/.state/fanrelay.prom|prom
$BATS_TEST_TMPDIR/elsewhere.prom|elsewhere.prom|prom
$BATS_TEST_TMPDIR/elsewhere|elsewhere|text
ROWS
}

# LOGGER_NAMES: names for logger directories that test the label's escapes: a space, a double
# quote, a backslash, a newline, a tab and bytes that are not UTF-8 (two, which read the same
# once replaced by U+FFFD).
LOGGER_NAMES=("a b" 'q"uote' 'back\slash' $'new\nline' $'t\tab' $'bad\xff' $'bad\xfe' plain)

# scrape URL: the metrics page of a node_exporter, into scraped.
scrape() {
  scraped=$("$PYTHON" -c 'import sys, urllib.request
sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' "$1" 2> /dev/null)
}

# serve_collector NODE_EXPORTER: the textfile collector alone on collector/, on 127.0.0.1 and a
# port that was free a moment ago (should another program take it first, the next one is
# tried); its pid in exporter, its page in url, and its first scrape in scraped.
serve_collector() {
  local port try
  for try in 1 2 3 4 5; do
    port=$("$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$1" --collector.disable-defaults --collector.textfile \
      --collector.textfile.directory="$BATS_TEST_TMPDIR/collector" \
      --web.listen-address="127.0.0.1:$port" > exporter.log 2>&1 5>&- 6>&- &
    exporter=$!
    url=http://127.0.0.1:$port/metrics
    if wait_for scrape "$url"; then return 0; fi
    kill "$exporter" 2> /dev/null
    wait "$exporter" 2> /dev/null
    exporter=
  done
  cat exporter.log
  return 1
}

@test "two services' .prom files in one collector directory: read by the Prometheus client and scraped by node_exporter without error" {
  need_prometheus_client
  local ne=/usr/bin/prometheus-node-exporter
  [ -x "$ne" ] || skip "node_exporter is not installed (Debian package prometheus-node-exporter)"
  mkdir collector
  # Service one is served from work/, service two from work/.two/ (hidden: no logger of the
  # first), with the same logger names: only the label dir keeps them apart.
  local name url
  for name in "${LOGGER_NAMES[@]}"; do
    logger "$name"
    logger ".two/$name"
  done
  START_ENV="FANRELAY_STATUS=$BATS_TEST_TMPDIR/collector/one.prom" start
  mkfifo in2
  (cd work/.two && exec env FANRELAY_STATUS=../../collector/two.prom "$BIN/fanrelay" < ../../in2 2> ../../err2 5>&-) &
  pid2=$!
  exec 6> in2
  seq 1 1000 >&5
  seq 1 2000 >&6
  for name in "${LOGGER_NAMES[@]}"; do
    wait_for holds "$name" 3893
    wait_for holds ".two/$name" 8893
  done
  kill -ALRM "$pid" "$pid2"
  wait_for "$PYTHON" "$TESTS/metrics.py" collector/one.prom work
  wait_for "$PYTHON" "$TESTS/metrics.py" collector/two.prom work/.two
  "$PYTHON" "$TESTS/metrics.py" collector/one.prom work | grep -qx 'read=3893 loggers=8 ring=0 input=open'
  "$PYTHON" "$TESTS/metrics.py" collector/two.prom work/.two | grep -qx 'read=8893 loggers=8 ring=0 input=open'

  serve_collector "$ne"
  grep -qx 'node_textfile_scrape_error 0' <<< "$scraped" || { echo "$scraped"; cat exporter.log; return 1; }
  for name in one two; do
    grep -q "^node_textfile_mtime_seconds{file=\".*collector/$name.prom\"}" <<< "$scraped"
  done
  "$PYTHON" "$TESTS/metrics.py" "$url" work work/.two > scraped-counts
  # What node_exporter serves is what each file holds.
  diff <("$PYTHON" "$TESTS/metrics.py" collector/one.prom work; "$PYTHON" "$TESTS/metrics.py" collector/two.prom work/.two) scraped-counts

  # The last rewrite after the stop: every logger was written every byte.
  finish
  exec 6>&-
  wait_for ended "$pid2"
  wait "$pid2"
  pid2=
  "$PYTHON" "$TESTS/metrics.py" collector/one.prom --final work
  "$PYTHON" "$TESTS/metrics.py" collector/two.prom --final work/.two
  wait_for scrape "$url"
  grep -qx 'node_textfile_scrape_error 0' <<< "$scraped"
  "$PYTHON" "$TESTS/metrics.py" "$url" --final work work/.two > /dev/null
  kill "$exporter"
  wait "$exporter" || true
  exporter=
  [ ! -s err ] && [ ! -s err2 ] || { cat err err2; return 1; }
  nothing_left
}

@test "a reader that reads the file a thousand times while fanrelay rewrites it under load never sees a part of one" {
  local i
  # Enough loggers for a file of several writes.
  for ((i = 1; i <= 120; i++)); do logger "l$i" 'exec cat > /dev/null'; done
  START_ENV="FANRELAY_STATUS=metrics.prom" start
  wait_for test -e work/metrics.prom
  yes 'a line of the load, some forty bytes long' | head -c 200000000 >&5 &
  local load=$!
  # Rescans asked for as fast as fanrelay takes them, each a rewrite.
  perl -e 'use Time::HiRes "sleep"; while (kill("ALRM", $ARGV[0])) { sleep 0.002 }' "$pid" &
  local storm=$!
  perl -e '
    my ($file, $loggers) = @ARGV;
    my $lines = 26 + 6 * $loggers;
    my %seen;
    for my $i (1 .. 1000) {
      open(my $f, "<", $file) or die "read $i: $!\n";
      local $/;
      my $text = <$f>;
      close $f;
      my $n = () = $text =~ /\n/g;
      substr($text, -1) eq "\n" && $n == $lines && $text =~ /^# HELP fanrelay_read_bytes_total / &&
        $text =~ /fanrelay_logger_lossy\{[^\n]*\} 0\n\z/
        or die "read $i: a part of a file (" . length($text) . " bytes, $n lines)\n";
      $seen{$text} = 1;
      select(undef, undef, undef, 0.001);
    }
    print scalar(keys %seen), " versions of ", length((keys %seen)[0]), " bytes\n";
  ' work/metrics.prom 120 > reads || { kill "$storm" "$load"; cat reads; return 1; }
  kill "$storm" "$load"
  wait "$storm" "$load" || true
  echo "# the reader saw $(cat reads)" >&3
  [ "$(cut -d' ' -f1 reads)" -ge 2 ]
  finish
  [ -z "$(errors)" ] || { cat err; return 1; }
}

@test "a link or a FIFO at the temporary name is replaced: never written through, never waited on" {
  # What may lie at the temporary name | how to make it.
  while IFS='|' read -r what make; do
    rm -rf work in err victim && mkdir work
    logger a
    echo "keep me" > victim
    eval "$make"
    START_ENV="FANRELAY_STATUS=status" start
    wait_for shows work/status text 'read=0 loggers=1 ring=0 input=open'
    [ "$(cat victim)" = "keep me" ] && [ ! -e work/.status.tmp ] && [ ! -L work/.status.tmp ] ||
      { echo "$what: victim now: $(cat victim)"; ls -la work; return 1; }
    printf 'x\n' >&5
    finish
    wait_for holds a 2
    [ -z "$(errors)" ] || { echo "$what"; cat err; return 1; }
  done <<'EOF'
a link to another file|ln -s ../victim work/.status.tmp
a link to nowhere|ln -s ../nowhere work/.status.tmp
a FIFO|mkfifo work/.status.tmp
EOF
}

# unwritable DIR: makes the directory DIR one that nobody may write in, and sets reason to the
# system's text for it: a read-only tmpfs mounted on it, where the tests run as root (who may
# write in any directory whatever its mode), else the mode 0555.
unwritable() {
  if [ "$(id -u)" -eq 0 ]; then
    mount -t tmpfs -o ro,size=16k tmpfs "$1" 2> /dev/null || return 1
    mnt=$1
    reason="Read-only file system"
  else
    chmod 555 "$1"
    reason="Permission denied"
  fi
}

@test "a status file that cannot be written: said once while it keeps failing, and every byte still reaches every logger" {
  # FANRELAY_STATUS (from the test's directory) | how it is made to fail | the system's reason
  # (none: from unwritable).
  while IFS='|' read -r value how reason; do
    rm -rf work in err ro && mkdir work ro
    for d in a b; do logger "$d"; done
    case $how in
      unwritable) unwritable "$BATS_TEST_TMPDIR/ro" || skip "mounting a read-only tmpfs needs root" ;;
      directory) mkdir -p "$value" ;;
    esac
    START_ENV="FANRELAY_STATUS=$BATS_TEST_TMPDIR/$value" start
    seq 1 100000 > input
    cat input >&5
    for d in a b; do wait_for holds "$d" "$(stat -c %s input)"; done
    # Each report comes with a rewrite, and each rescan: all fail.
    for _ in 1 2 3; do
      kill -ALRM "$pid"
      status
    done
    finish
    cmp input work/a/received
    cmp input work/b/received
    [ "$(errors | grep -v 'status:')" = "fanrelay: Error: Could not write the status file $BATS_TEST_TMPDIR/$value: $reason" ] ||
      { echo "$how:"; cat err; return 1; }
    [ -z "$(find . -name '*.tmp')" ] || { echo "$how: left $(find . -name '*.tmp')"; return 1; }
    [ -z "${mnt:-}" ] || { umount "$mnt"; mnt=; }
    nothing_left
  done <<ROWS
ro/status.prom|unwritable|
missing/status.prom|missing|No such file or directory
taken.prom|directory|Is a directory
ROWS
}

@test "a status file that keeps failing is said again a minute later, not before (fast clock)" {
  fast_clock
  logger a
  START_ENV="${START_ENV:-} FANRELAY_STATUS=missing/status" start
  local began=$SECONDS
  # The first rewrite, after the first scan: the handlers are in place.
  wait_for line_count_is err 1
  # Rescans, each a rewrite that fails, asked for every tenth of a second: libfaketime makes
  # the 5-second alarm one of 0 seconds, which is none.
  perl -e 'use Time::HiRes "sleep"; while (kill("ALRM", $ARGV[0])) { sleep 0.1 }' "$pid" &
  local storm=$!
  wait_for line_count_is err 2
  kill "$storm"
  wait "$storm" || true
  # A minute of the fast clock is six seconds.
  [ $((SECONDS - began)) -ge 5 ] || { echo "said again after $((SECONDS - began)) s"; cat err; return 1; }
  [ "$(sort -u err)" = 'fanrelay: Error: Could not write the status file missing/status: No such file or directory' ]
  finish
}

# new_pid NAME PID: a supervise other than PID runs work/NAME.
new_pid() { running "$1" && [ "$(cat "work/$1/supervise/pid")" != "$2" ]; }

@test "a logger whose supervise exited and was started again counts from 0 again: a counter reset" {
  need_prometheus_client
  logger a
  logger b
  START_ENV="FANRELAY_STATUS=metrics.prom" start
  printf 'one\ntwo\n' >&5
  wait_for holds a 8
  wait_for holds b 8
  kill -ALRM "$pid"
  wait_for shows work/metrics.prom prom 'logger=b taken=8 '
  # Its supervise dies: one scan drops the record, the next makes a new one.
  local old
  old=$(cat work/b/supervise/pid)
  kill -9 "$old"
  wait_for rescanned_until grep -q '^fanrelay_loggers{.*} 1$' work/metrics.prom
  wait_for rescanned_until grep -q '^fanrelay_loggers{.*} 2$' work/metrics.prom
  wait_for new_pid b "$old"
  [ "$(counts work/metrics.prom prom)" = "$(printf '%s\n' \
    'logger=a taken=8 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
    'logger=b taken=0 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
    'read=8 loggers=2 ring=0 input=open')" ] || { counts work/metrics.prom prom; return 1; }
  finish
  nothing_left
}

@test "a renamed logger's series goes on under its new name, a new directory under the old one starts from 0: every name once, scraped by node_exporter" {
  need_prometheus_client
  local ne=/usr/bin/prometheus-node-exporter url
  [ -x "$ne" ] || skip "node_exporter is not installed (Debian package prometheus-node-exporter)"
  no_suite
  mkdir collector
  logger a
  logger c
  START_ENV="${START_ENV:-} FANRELAY_STATUS=$BATS_TEST_TMPDIR/collector/one.prom" start
  seq 1 1000 >&5   # 3,893 bytes
  for d in a c; do wait_for holds $d 3893; done
  # Its directory renamed, and a new one made under its old name: at the next scan (SIGHUP),
  # a's record takes the name b, and the new a gets a record of its own.
  mv work/a work/b
  logger a
  kill -HUP "$pid"
  wait_for served a
  printf 'x\n' >&5
  wait_for holds a 2
  for d in b c; do wait_for holds $d 3895; done
  status
  [ "$(report_counts)" = "$(printf '%s\n' 'logger=a taken=2 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
      'logger=b taken=3895 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
      'logger=c taken=3895 behind=0 dropped=0 lossy=no stalled=0 gaps=0' \
      'read=3895 loggers=3 ring=0 input=open')" ] || { echo "$report"; return 1; }
  # The file of that report: one sample of each metric for each directory.
  wait_for same_as_report collector/one.prom prom
  serve_collector "$ne"
  grep -qx 'node_textfile_scrape_error 0' <<< "$scraped" || { echo "$scraped"; cat exporter.log; return 1; }
  diff <("$PYTHON" "$TESTS/metrics.py" collector/one.prom work) <("$PYTHON" "$TESTS/metrics.py" "$url" work)
  finish
  kill "$exporter"
  wait "$exporter" || true
  exporter=
  ! grep -q '^fanrelay: Error' err || { cat err; return 1; }
  nothing_left
}

@test "a logger given up after its writer has gone: the bytes read since count as dropped, and its stall ends (fast clock)" {
  fast_clock
  no_suite
  logger deaf 'exec sleep 1000'
  START_ENV="${START_ENV:-} FANRELAY_STATUS=status" start
  wait_for served deaf
  # More than its pipe and the ring hold, less than the FIFO holds beside them: the writer
  # is done before the loop gives the logger up, and what it left is read after.
  seq 1 30000 | head -c 150894 > input
  cat input >&5
  finish
  local taken
  taken=$(sed -n 's/.* logger=deaf .* taken=\([0-9]*\) .*/\1/p' work/status)
  [ "$(counts work/status text)" = "$(printf '%s\n' \
    "logger=deaf taken=$taken behind=0 dropped=$((150894 - taken)) lossy=no stalled=0 gaps=0" \
    'read=150894 loggers=1 ring=0 input=ended')" ] || { cat work/status; return 1; }
  [ "$taken" -gt 0 ] && [ "$taken" -le 65536 ]
  # Given up once, and never said to have resumed.
  [ "$(errors)" = 'fanrelay: Error: Giving up on stalled reader deaf' ] || { cat err; return 1; }
  nothing_left
}
