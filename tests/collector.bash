# Shared by collector.bats, collector-outage.bats and collector-long.bats: the example's
# logger that forwards to a central syslog collector over RELP
# (examples/myservice/log/collector/), run by fanrelay beside a local multilog under the real
# supervision toolkit, against collectors of the test's own
# (tests/run-collector.sh: rsyslogd with imrelp on 127.0.0.1 only). Each case has a directory
# of its own: collector/ (the collector's), logs/ (fanrelay's: local/ and collector/), the FIFO
# "in" that fanrelay reads and its standard error "err"; several cases run side by side.

load helpers

EXAMPLE=$TESTS/../examples/myservice/log/collector
# What a restart of the forwarder while the collector is away may lose: the messages that
# omrelp had sent and the collector had not acknowledged (the example's windowSize), and the
# batch that rsyslog was trying to send (its queue.dequeueBatchSize).
AT_RISK=$((64 + 16))

setup() {
  for c in supervise svc svok svstat multilog; do
    [ -x "/usr/bin/$c" ] || skip "the supervision toolkit is not installed (Debian package daemontools)"
  done
  PATH=$PATH:/usr/sbin command -v rsyslogd > /dev/null ||
    skip "rsyslogd is not installed (Debian package rsyslog)"
  local m
  for m in omrelp imrelp; do
    compgen -G "/usr/lib/*/rsyslog/$m.so" > /dev/null ||
      skip "rsyslog's RELP modules are not installed (Debian package rsyslog-relp)"
  done
  for c in logger perl setpriv flock; do
    command -v "$c" > /dev/null || skip "$c is not installed (Debian packages bsdutils, perl-base, util-linux)"
  done
  cd "$BATS_TEST_TMPDIR"
}

teardown() {
  local f d p
  for f in "$BATS_TEST_TMPDIR"/*/fanrelay.pid; do
    [ -s "$f" ] && kill -9 "$(cat "$f")" 2> /dev/null
  done
  for d in "$BATS_TEST_TMPDIR"/*/logs/*/; do
    [ -d "$d/supervise" ] && svc -dx "$d" 2> /dev/null
  done
  # Whatever is still running in a case's directory: supervise, multilog, the copier, logger,
  # rsyslogd on either side, the feeders.
  sleep 0.5
  for d in "$BATS_TEST_TMPDIR"/*/; do
    for p in $(in_dir "${d%/}"); do
      [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ] || kill -9 "$p" 2> /dev/null
    done
  done
  return 0
}

# within SECONDS COMMAND...: retries a test command for up to SECONDS seconds.
within() { WAIT_SECONDS=$1 wait_for "${@:2}"; }

# in_dir DIR: the processes whose working directory is below DIR, or that hold a file below
# it open (rsyslogd works in /, and holds the forwarder's lock and queue).
in_dir() {
  {
    find /proc -mindepth 2 -maxdepth 2 -name cwd -lname "$1/*" -printf '%h\n'
    find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/fd/*' -lname "$1/*" -printf '%h\n'
  } 2> /dev/null | cut -d/ -f3 | sort -u
}

# lines FROM TO: the lines FROM to TO of a stream, 100 bytes each, numbered.
lines() {
  perl -e 'printf("line %07d of the stream %s\n", $_, "." x 71) for $ARGV[0] .. $ARGV[1]' "$@"
}

# feed CASE FROM TO RATE: writes lines FROM to TO into the case's FIFO, RATE a second, from a
# process of its own in the background; its pid goes to CASE/feed.pid.
feed() {
  (cd "$1" && exec perl -MTime::HiRes=time,sleep -e '
    my ($from, $to, $rate) = @ARGV;
    $| = 1;
    my $start = time;
    for my $i ($from .. $to) {
      printf("line %07d of the stream %s\n", $i, "." x 71);
      my $ahead = $start + ($i - $from + 1) / $rate - time;
      sleep($ahead) if $ahead > 0;
    }' "$2" "$3" "$4" > in 3>&-) &
  echo $! > "$1/feed.pid"
}

# collector_up CASE: starts the case's collector on its port, and waits until it listens.
collector_up() {
  (cd "$1" && exec sh "$TESTS/run-collector.sh" collector "$(cat port)" >> collector.log 2>&1 3>&-) &
  echo $! > "$1/collector.pid"
  within 20 perl -MIO::Socket::IP -e 'IO::Socket::IP->new(PeerHost => "127.0.0.1",
    PeerPort => $ARGV[0]) or exit 1' "$(cat "$1/port")" || { cat "$1/collector.log"; false; }
}

# collector_down CASE SIGNAL: stops or kills the case's collector and waits until it has gone.
collector_down() {
  local pid
  pid=$(cat "$1/collector.pid")
  kill "-$2" "$pid"
  within 20 ended "$pid"
  wait "$pid" 2> /dev/null || true
}

# relay_up CASE [QUEUE_LIMIT]: makes the case, with a port found free for its collector, and
# starts fanrelay over two loggers: a local multilog, and the example's forwarder, lossy as
# the example has it (with ./queue-limit if given). A process of the case's own holds the FIFO
# open, so that the input ends only at relay_end; waits until both loggers are up.
relay_up() {
  local c=$1
  mkdir -p "$c/logs/local" "$c/logs/collector"
  perl -MIO::Socket::IP -e 'print IO::Socket::IP->new(LocalHost => "127.0.0.1", LocalPort => 0,
    Listen => 1)->sockport, "\n"' > "$c/port"
  printf '#!/bin/sh\nexec multilog s16777215 ./main\n' > "$c/logs/local/run"
  chmod +x "$c/logs/local/run"
  cp "$EXAMPLE/run" "$EXAMPLE/lossy" "$c/logs/collector/"
  echo 127.0.0.1 > "$c/logs/collector/server"
  cp "$c/port" "$c/logs/collector/port"
  [ -z "${2:-}" ] || echo "$2" > "$c/logs/collector/queue-limit"
  mkfifo "$c/in"
  (cd "$c/logs" && exec "$BIN/fanrelay" < ../in 2> ../err 3>&-) &
  echo $! > "$c/fanrelay.pid"
  (cd "$c" && exec sleep 3600 > in 3>&-) &
  echo $! > "$c/hold.pid"
  within 20 svok "$c/logs/local"
  within 20 forwarder_up "$c"
}

# forwarder_up CASE: the forwarder's three processes run and rsyslogd takes lines.
forwarder_up() { [ -S "$1/logs/collector/log.sock" ] && [ "$(forwarder "$1" | wc -w)" = 3 ]; }

# forwarder CASE: the pids of the forwarder's processes: the copier that supervise runs, and
# its children (rsyslogd and logger).
forwarder() {
  local copier p
  copier=$(svstat "$1/logs/collector" | sed -n 's/.*: up (pid \([0-9]*\)).*/\1/p')
  [ -n "$copier" ] || return 0
  echo "$copier"
  # Its children by their parent, in one process: a look at each process's stat from the
  # shell would start hundreds of processes at each try, and slow the restart it waits for.
  pgrep -P "$copier" || true
}

# restarted CASE PIDS...: none of PIDS runs any more, and a new forwarder is up.
restarted() {
  local c=$1 p
  shift
  for p in "$@"; do ended "$p" || return 1; done
  forwarder_up "$c"
}

# queue_bytes CASE: the bytes in the forwarder's queue on disk.
queue_bytes() { du -sb "$1/logs/collector/queue" | cut -f1; }

# queued CASE: the messages in the forwarder's queue, as its state file counts them.
queued() {
  local qi=$1/logs/collector/queue/collector.qi
  [ -e "$qi" ] || { echo 0; return; }
  sed -n 's/^+iQueueSize:2:[0-9]*:\([0-9]*\):$/\1/p' "$qi"
}

# delivered CASE LAST: line LAST has reached the collector and the forwarder's queue is empty.
delivered() {
  grep -q "^line $(printf %07d "$2") " "$1/collector/received" 2> /dev/null &&
    [ "$(queued "$1")" = 0 ]
}

# relay_end CASE: waits for the feeder, ends the input, waits for fanrelay to end, and checks
# that the local log has every line in order, and that nothing of the forwarder is left
# running and its lock is free.
relay_end() {
  local c=$1 pid
  within 120 ended "$(cat "$c/feed.pid")"
  kill "$(cat "$c/hold.pid")"
  pid=$(cat "$c/fanrelay.pid")
  within 60 ended "$pid" || { echo "fanrelay has not ended"; cat "$c/err"; false; }
  wait "$pid"
  : > "$c/fanrelay.pid"
  lines 1 "$(cat "$c/last")" | cmp - "$c/logs/local/main/current"
  within 20 test -z "$(in_dir "$BATS_TEST_TMPDIR/$c/logs")" ||
    { echo "left running:"; ps -o pid,args -p "$(in_dir "$BATS_TEST_TMPDIR/$c/logs" | paste -s -d,)"; false; }
  flock -n "$c/logs/collector/lock" true
}

# arrived CASE: what the collector received of lines 1 to CASE/last: prints "received R
# missing M runs K duplicates D reordered O torn T marked G dropped L" (T: pieces of lines,
# which only a crash makes; G: the markers of gaps that fanrelay dropped, L: the lines they
# name), each missing run as FROM-TO (or none) on the next line.
arrived() {
  perl -e '
    my ($last, $file) = @ARGV;
    open(my $f, "<", $file) or die "$file: $!\n";
    my (%seen, $dups, $back, $prev, $n, $torn, $marked, $dropped) = ((), 0, 0, 0, 0, 0, 0, 0);
    while (<$f>) {
      # The marker of a gap that fanrelay dropped for the forwarder, and the lines it names.
      if (/^fanrelay: dropped (\d+) lines?, \d+ bytes?$/) { $marked++; $dropped += $1; next }
      # A piece of a line: a crash of the copier between the two halves of a line cuts it.
      if (!/^line (\d{7}) of the stream \.{71}$/ || $1 < 1 || $1 > $last) { $torn++; next }
      $n++;
      $dups++ if $seen{$1 + 0}++;
      $back++ if $1 < $prev;
      $prev = $1;
    }
    my @runs;
    for my $i (1 .. $last) {
      next if $seen{$i};
      if (@runs && $runs[-1][1] == $i - 1) { $runs[-1][1] = $i } else { push @runs, [$i, $i] }
    }
    my $missing = 0;
    $missing += $_->[1] - $_->[0] + 1 for @runs;
    printf("received %d missing %d runs %d duplicates %d reordered %d torn %d marked %d " .
      "dropped %d\n%s\n", $n, $missing, scalar @runs, $dups, $back, $torn, $marked, $dropped,
      @runs ? join(" ", map { "$_->[0]-$_->[1]" } @runs) : "none");
  ' "$(cat "$1/last")" "$1/collector/received"
}

# gaps_named CASE: the lines of fanrelay about gaps in the forwarder's stream.
gaps_named() { grep -c -e '^fanrelay: Error: Reader fell behind' "$1/err" || true; }

# figure TEXT: a figure for the closing note, shown with the test's output.
figure() { echo "# $*" >&3; }

# outage AWAY: one row per case, all run at once on the same clock: the collector of each is
# stopped with SIGNAL once lines flow, and started again on the same port AWAY seconds later.
# 4 s into the outage the forwarder is restarted with svc -t (an orderly stop: rsyslogd saves
# its queue), or its processes are killed with SIGKILL (all three at once, then each alone,
# one after the other: the others end with it, and the next run finds the lock free), or
# neither. Lines flow at 2,000 a second, 100 bytes each, from 2 s before the outage to 4 s
# after it. What a restart during the outage may lose (AT_RISK): the lines that the session
# had sent and the collector had not acknowledged when it went away, which omrelp keeps in
# memory alone, and the batch that rsyslog was trying to send; without the restart, nothing.
# A crash may lose besides what was on its way to the queue: the copier's last read (64 KiB,
# 656 lines of 100 bytes), the pipe from the copier to logger (as much again), logger's line
# and the datagrams in the socket.
outage() {
  local away=$1 last=$((2000 * ($1 + 6)))
  local rows='
term   TERM  restart
kill   KILL  restart
crash  KILL  crash
steady KILL  -'
  local name signal restart
  while read -r name signal restart; do
    [ -n "$name" ] || continue
    relay_up "$name"
    collector_up "$name"
    echo "$last" > "$name/last"
    feed "$name" 1 "$last" 2000
  done <<< "$rows"
  for name in term kill crash steady; do within 20 test -s "$name/collector/received"; done
  WAIT_SECONDS=30 wait_for eval '[ "$(wc -l < steady/collector/received)" -ge 4000 ]'
  while read -r name signal restart; do
    [ -z "$name" ] || collector_down "$name" "$signal"
  done <<< "$rows"
  local t0=$SECONDS
  sleep 4
  local old_term old_kill old_crash victim
  old_term=$(forwarder term)
  old_kill=$(forwarder kill)
  old_crash=$(forwarder crash)
  svc -t term/logs/collector kill/logs/collector
  # shellcheck disable=SC2086 # the pids, one word each
  kill -9 $old_crash
  # shellcheck disable=SC2086
  within 60 restarted term $old_term
  # shellcheck disable=SC2086
  within 60 restarted kill $old_kill
  figure "the forwarders stopped and started again within $((SECONDS - t0 - 4)) s"
  # shellcheck disable=SC2086
  within 60 restarted crash $old_crash
  for victim in 1 2 3; do
    old_crash=$(forwarder crash)
    kill -9 "$(sed -n "${victim}p" <<< "$old_crash")"
    # shellcheck disable=SC2086
    within 60 restarted crash $old_crash
  done
  [ $((t0 + away - SECONDS)) -le 0 ] || sleep $((t0 + away - SECONDS))
  while read -r name signal restart; do
    [ -n "$name" ] || continue
    figure "$name: queue on disk after $away s away: $(queue_bytes "$name") bytes"
    collector_up "$name"
  done <<< "$rows"
  local got missing runs qlen
  qlen=$(cat /proc/sys/net/unix/max_dgram_qlen)
  while read -r name signal restart; do
    [ -n "$name" ] || continue
    within 90 delivered "$name" "$last" || { arrived "$name"; cat "$name/err"; false; }
    relay_end "$name"
    got=$(arrived "$name")
    figure "$name (collector $signal, forwarder ${restart/-/left alone}): ${got//$'\n'/, missing lines }; gaps named by fanrelay: $(gaps_named "$name")"
    read -r _ _ _ missing _ runs _ _ _ _ _ torn _ marked _ dropped _ <<< "$got"
    # Where the forwarder cannot keep up (a machine so busy that it takes lines more slowly
    # than 2,000 a second, or a restart that outlasts its pipe: 1 MiB, some 5 s of lines),
    # fanrelay drops for it: counted and marked, each gap a run of lines that its marker
    # names, which the figures show. The outage itself loses nothing.
    case $restart in
      restart)
        [ "$missing" -le $((AT_RISK + dropped + marked)) ] || { echo "$got"; false; }
        [ "$runs" -le $((2 + marked)) ] || { echo "$got"; false; }
        # A gap may begin inside a line: its first part, and the newline that ends it.
        [ "$torn" -le "$marked" ] || { echo "$got"; false; } ;;
      crash)
        # Each of the 4 crashes may cut one line in two besides what it loses.
        [ "$missing" -le $((4 * (AT_RISK + 2 * 656 + 1 + qlen) + dropped + marked)) ] ||
          { echo "$got"; false; }
        [ "$torn" -le $((8 + marked)) ] || { echo "$got"; false; } ;;
      *)
        [ "$missing" -le $((dropped + marked)) ] || { echo "$got"; false; }
        [ "$torn" -le "$marked" ] || { echo "$got"; false; } ;;
    esac
  done <<< "$rows"
}
