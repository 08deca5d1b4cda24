#!/usr/bin/env bats
# The example's logger that forwards to a central syslog collector over RELP through a queue on
# disk (examples/myservice/log/collector/run), run by fanrelay beside a local multilog, with the
# real supervision toolkit and real collectors (tests/collector.bash). The minute-long outage is
# in collector-long.bats.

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

@test "a collector away for 12 s, stopped or killed, the forwarder restarted meanwhile: every line arrives but those omrelp held, and fanrelay drops none" {
  outage 12
}
