#!/usr/bin/env bats
# The example's logger that forwards to a central syslog collector over RELP through a queue on
# disk (examples/myservice/log/collector/run), run by fanrelay beside a local multilog, with the
# real supervision toolkit and real collectors (tests/collector.bash). The outage of 12 s is in
# collector-outage.bats, beside these, and the minute-long one in collector-long.bats.

load collector

@test "10,000 lines through fanrelay reach the collector and the local log, each once and in order" {
  relay_up a
  collector_up a
  echo 10000 > a/last
  (lines 1 10000 > a/in 3>&-) &
  echo $! > a/feed.pid
  within 60 delivered a 10000
  relay_end a
  lines 1 10000 | cmp - a/collector/received
  [ ! -s a/err ] || { cat a/err; false; }
}

@test "a forwarder that lags behind still delivers what it holds when it is stopped" {
  # logger behind a throttle that passes on a kilobyte every 10 ms: the stream takes about
  # 10 s to leave, so when fanrelay has passed on everything and svc asks the forwarder to
  # stop, the copier still holds what it read last and the pipe the rest. A copier that
  # died on svc's TERM would lose that.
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
  PATH=$PWD/slow:$PATH relay_up a
  collector_up a
  echo 5000 > a/last
  (lines 1 5000 > a/in 3>&-) &
  echo $! > a/feed.pid
  # fanrelay has passed on everything: the local log has it.
  within 20 line_count_is a/logs/local/main/current 5000
  relay_end a
  within 20 line_count_is a/collector/received 5000
  lines 1 5000 | cmp - a/collector/received
}

@test "beyond the queue's limit fanrelay drops lines for the forwarder and marks the gap, and rsyslog discards none" {
  # A queue of 3 MiB holds about 5,000 lines (in files of 1 MiB, rsyslog's default, which
  # the copier counts); then the pipe fills, and fanrelay drops.
  relay_up a 3m
  echo 30000 > a/last
  feed a 1 30000 20000
  within 60 ended "$(cat a/feed.pid)"
  within 20 grep -q '^fanrelay: Error: Reader fell behind' a/err
  local bytes
  bytes=$(queue_bytes a)
  figure "queue of 3m, full: $bytes bytes on disk"
  collector_up a
  # Once the queue has room again the forwarder reads on; the gap's marker comes with the
  # next lines that fanrelay takes for it.
  within 90 eval '[ "$(queued a)" = 0 ]'
  echo 30100 > a/last
  feed a 30001 30100 1000
  within 90 delivered a 30100 || { cat a/err; false; }
  relay_end a
  lines 1 30100 > input
  local named
  named=$(sed -n 's/^fanrelay: Error: Reader caught up after a gap of \([0-9]*\) bytes: collector$/\1/p' a/err |
    awk '{ n += $1 } END { print n + 0 }')
  # RELP may send a line twice (here the first, tried before the collector was up): each
  # line of the stream is kept where it came first.
  local got duplicates
  perl -ne 'print unless /^line / && $seen{$_}++' a/collector/received > once
  duplicates=$(($(wc -l < a/collector/received) - $(wc -l < once)))
  got=$(lossy_stream input once "$named") || { cat a/err; false; }
  figure "beyond the limit: delivered before the first gap, dropped, gaps: $got; duplicates $duplicates"
  read -r _ dropped _ <<< "$got"
  [ "$dropped" -gt 0 ]
}
