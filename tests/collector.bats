#!/usr/bin/env bats
# The example's logger that forwards to a central syslog collector
# (examples/myservice/log/collector/run), run by fanrelay beside a local multilog, with the
# real supervision toolkit and a real collector: rsyslogd, started here by
# tests/run-collector.sh on 127.0.0.1 only and stopped by its pid.

load helpers

setup() {
  for c in supervise svc multilog; do
    [ -x "/usr/bin/$c" ] || skip "the supervision toolkit is not installed (Debian package daemontools)"
  done
  PATH=$PATH:/usr/sbin command -v rsyslogd > /dev/null ||
    skip "rsyslogd is not installed (Debian package rsyslog)"
  for c in logger perl; do
    command -v "$c" > /dev/null || skip "$c is not installed (Debian packages bsdutils, perl-base)"
  done
  cd "$BATS_TEST_TMPDIR"
}

teardown() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  local d p
  for d in "$BATS_TEST_TMPDIR"/logs/*/; do
    [ -d "$d/supervise" ] && svc -dx "$d" 2> /dev/null
  done
  [ -n "${collector:-}" ] && kill -TERM "$collector" 2> /dev/null
  # Whatever is still running in a logger directory: supervise, multilog, perl, logger.
  sleep 0.5
  for p in $(find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$BATS_TEST_TMPDIR/*" \
                -printf '%h\n' 2> /dev/null | cut -d/ -f3); do
    kill -9 "$p" 2> /dev/null
  done
  [ -n "${collector:-}" ] && kill -9 "$collector" 2> /dev/null
  return 0
}

# within SECONDS COMMAND...: retries a test command for up to SECONDS seconds.
within() { WAIT_SECONDS=$1 wait_for "${@:2}"; }

# named_bytes: the bytes of the forwarder's gaps that fanrelay named on standard error.
named_bytes() {
  sed -n 's/^fanrelay: Error: Reader caught up after a gap of \([0-9]*\) bytes: collector$/\1/p' err |
    awk '{ n += $1 } END { print n + 0 }'
}

# stream: a collector, and fanrelay over two loggers in logs/: a local multilog, and the
# example's forwarder to the collector, lossy as the example has it. Sends the 10,000 lines of
# "input" through fanrelay (the first alone, so that both loggers are up before the input
# ends), waits for fanrelay to end, then for the collector to write everything and stop. The
# local log is the input; what the collector has is what holds for a lossy logger: whole lines
# of the input in order, each gap announced by its marker line (one still open at the end
# named on standard error), and nothing else on standard error than the lines about gaps.
stream() {
  sh "$TESTS/run-collector.sh" collector > collector.log 2>&1 3>&- &
  collector=$!
  within 20 test -s collector/port || { cat collector.log; false; }

  mkdir -p logs/local logs/collector
  printf '#!/bin/sh\nexec multilog s16777215 ./main\n' > logs/local/run
  chmod +x logs/local/run
  cp "$TESTS/../examples/myservice/log/collector/run" "$TESTS/../examples/myservice/log/collector/lossy" \
    logs/collector/
  echo 127.0.0.1 > logs/collector/server
  cp collector/port logs/collector/port

  awk 'BEGIN { for (i = 1; i <= 10000; i++) print "line " i " of the stream" }' > input
  mkfifo in
  (cd logs && exec "$BIN/fanrelay" < ../in 2> ../err 3>&-) &
  pid=$!
  exec 5> in
  head -n 1 input >&5
  within 20 test -s logs/local/main/current
  within 20 test -s collector/received
  tail -n +2 input >&5
  exec 5>&-
  within 60 ended "$pid" || { echo "fanrelay has not ended"; cat err; false; }
  wait "$pid"
  pid=
  cmp input logs/local/main/current
  # Everything was sent before logger exited; rsyslogd may still be writing it.
  local named
  named=$(named_bytes)
  within 20 lossy_stream input collector/received "$named" > /dev/null 2>&1 ||
    { lossy_stream input collector/received "$named"; wc -l collector/received; cat err; false; }
  kill -TERM "$collector"
  within 20 ended "$collector"
  wait "$collector" || { cat collector.log; false; }
  collector=
  lossy_stream input collector/received "$named" > /dev/null
  [ -z "$(grep -v -e '^fanrelay: Error: Reader fell behind, dropping input for it: collector$' \
      -e '^fanrelay: Error: Reader caught up after a gap of [0-9]* bytes: collector$' err)" ] ||
    { cat err; false; }
}

@test "10,000 lines through fanrelay reach the collector and the local log, each once and in order" {
  stream
}

@test "a forwarder that lags behind still delivers what it holds when it is stopped" {
  # logger behind a throttle that passes on a kilobyte every 10 ms: the stream takes about
  # 2.5 s to leave, so when fanrelay has passed on everything and svc asks the forwarder to
  # stop, its copier still holds what it read last (up to 64 KiB) in front of a full pipe.
  # A copier that died on svc's TERM would lose that.
  mkdir slow
  cat > slow/logger <<EOF
#!/bin/sh
perl -e '
  while (sysread(STDIN, my \$kilobyte, 1024)) {
    select(undef, undef, undef, 0.01);
    syswrite(STDOUT, \$kilobyte) == length \$kilobyte or die "throttle: \$!\\n";
  }' | exec $(command -v logger) "\$@"
EOF
  chmod +x slow/logger
  PATH=$PWD/slow:$PATH stream
}
