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

# One row per case, all run at once on the same clock: the collector of each is stopped with
# SIGNAL once lines flow, and started again on the same port 12 s later; 4 s into the
# outage the forwarder is restarted with svc -t (an orderly stop: rsyslogd saves its queue),
# or not. Lines flow at 2,000 a second, 100 bytes each, from 2 s before the outage to 4 s
# after it. What a restart during the outage may lose: the lines that the session had sent
# and the collector had not acknowledged when it went away, which omrelp keeps in memory alone
# (at most its window); without the restart, nothing.
@test "a collector away for 12 s, stopped or killed, the forwarder restarted meanwhile: every line arrives but those in flight, and fanrelay drops none" {
  local rows='
term   TERM  restart
kill   KILL  restart
steady KILL  -'
  local name signal restart
  while read -r name signal restart; do
    [ -n "$name" ] || continue
    relay_up "$name"
    collector_up "$name"
    echo 36000 > "$name/last"
    feed "$name" 1 36000 2000
  done <<< "$rows"
  for name in term kill steady; do within 20 test -s "$name/collector/received"; done
  WAIT_SECONDS=30 wait_for eval '[ "$(wc -l < steady/collector/received)" -ge 4000 ]'
  while read -r name signal restart; do
    [ -z "$name" ] || collector_down "$name" "$signal"
  done <<< "$rows"
  local t0=$SECONDS
  sleep 4
  local old_term old_kill
  old_term=$(forwarder term)
  old_kill=$(forwarder kill)
  svc -t term/logs/collector kill/logs/collector
  # shellcheck disable=SC2086 # the pids, one word each
  within 20 restarted term $old_term
  # shellcheck disable=SC2086
  within 20 restarted kill $old_kill
  figure "the forwarders stopped and started again within $((SECONDS - t0 - 4)) s"
  [ $((t0 + 12 - SECONDS)) -le 0 ] || sleep $((t0 + 12 - SECONDS))
  while read -r name signal restart; do
    [ -n "$name" ] || continue
    figure "$name: queue on disk after 12 s away: $(queue_bytes "$name") bytes"
    collector_up "$name"
  done <<< "$rows"
  local got missing runs
  while read -r name signal restart; do
    [ -n "$name" ] || continue
    within 90 delivered "$name" 36000 || { arrived "$name"; cat "$name/err"; false; }
    relay_end "$name"
    got=$(arrived "$name")
    figure "$name (collector $signal, forwarder ${restart/-/not restarted}): $got"
    [ "$(gaps_named "$name")" = 0 ] || { cat "$name/err"; false; }
    read -r _ _ _ missing _ runs _ <<< "$got"
    if [ "$restart" = restart ]; then
      [ "$missing" -le "$WINDOW" ] || { echo "$got"; false; }
      [ "$runs" -le 1 ] || { echo "$got"; false; }
    else
      [ "$missing" = 0 ] || { echo "$got"; false; }
    fi
  done <<< "$rows"
}
