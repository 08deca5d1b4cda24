#!/bin/sh
# Runs the tools on a small sample so that a newcomer sees what each one does.
set -eu
BIN=$(cd "${1:-build/bin}" && pwd)
PATH="$BIN:$PATH"
work=$(mktemp -d)
collector=
trap '[ -z "$collector" ] || kill "$collector"; rm -rf "$work"' EXIT

say() { printf '\n== %s\n' "$*"; }

say "A labelled log, made on the spot (seconds 1261241824 onwards):"
printf '%s\n' \
  '@400000004b2d05e0075bcd15 service started' \
  '@400000004b2d05e11dcd6500 accepted connection from 192.0.2.7' \
  '@400000004b2d05e23b9ac9ff request done in 12 ms' \
  'a line without a label' > "$work/sample"
cat "$work/sample"

say "stampdec < log: each label becomes decimal seconds.nanoseconds"
stampdec < "$work/sample" | tee "$work/decimal"

say "stampdec < log | decstamp: the labels come back (unlabelled lines get zeros)"
decstamp < "$work/decimal"

say "penwell log: appends its input to a file; a rotation is a move and a SIGHUP"
mkfifo "$work/in"
penwell "$work/app.log" < "$work/in" &
pid=$!
exec 5> "$work/in"
printf 'first line, before the rotation\n' >&5
sleep 0.3
mv "$work/app.log" "$work/app.log.1"
kill -HUP "$pid"
sleep 0.3
printf 'second line, after the rotation\n' >&5
sleep 0.3
kill -TERM "$pid"
wait "$pid" || true
exec 5>&-
for f in app.log.1 app.log; do
  printf '%s: ' "$f"; cat "$work/$f"
done

say "twinfeed sh -c 'wc -l': the input goes on to standard output, and the program's output to standard error"
printf 'alpha\nbeta\ngamma\n' | twinfeed sh -c 'printf "the program counted %s lines\n" "$(wc -l)"' 2>&1

# fanrelay runs supervise and svc: the real ones when daemontools is installed, otherwise the
# stand-ins that the tests use.
if [ -z "${DEMO_STANDINS:-}" ] && command -v supervise > /dev/null && command -v svc > /dev/null &&
   command -v svok > /dev/null &&
   command -v multilog > /dev/null; then
  toolkit="the real supervision toolkit"
  ready() { svok "$1"; }
  main_run='exec multilog t ./main'
else
  toolkit="the stand-ins for supervise and svc in tests/bin (daemontools is not installed)"
  PATH="$(cd "$(dirname "$0")/../tests/bin" && pwd):$PATH"
  ready() { [ -s "$1/supervise/pid" ]; }
  main_run='exec cat > ./received'
fi
mkdir -p "$work/logs/main" "$work/logs/archive"
printf '#!/bin/sh\n%s\n' "$main_run" > "$work/logs/main/run"
printf '#!/bin/sh\nexec penwell ./archive.log\n' > "$work/logs/archive/run"
chmod +x "$work/logs/main/run" "$work/logs/archive/run"
loggers="main archive"
# The third logger forwards to a central syslog collector over RELP: here an rsyslogd of the
# demo's own, on 127.0.0.1 only, with the forwarding logger of examples/.
here=$(cd "$(dirname "$0")/.." && pwd)
# collector_up: starts the collector on its port and waits until it listens.
collector_up() {
  sh "$here/tests/run-collector.sh" "$work/collector" "$port" >> "$work/collector.log" 2>&1 6>&- &
  collector=$!
  until perl -MIO::Socket::IP -e 'IO::Socket::IP->new(PeerHost => "127.0.0.1",
          PeerPort => $ARGV[0]) or exit 1' "$port" 2> /dev/null; do
    kill -0 "$collector" 2> /dev/null || { cat "$work/collector.log"; exit 1; }
    sleep 0.1
  done
}
if (PATH=$PATH:/usr/sbin; command -v rsyslogd && command -v logger && command -v perl) > /dev/null &&
   ls /usr/lib/*/rsyslog/omrelp.so /usr/lib/*/rsyslog/imrelp.so > /dev/null 2>&1
then
  port=$(perl -MIO::Socket::IP -e 'print IO::Socket::IP->new(LocalHost => "127.0.0.1",
           LocalPort => 0, Listen => 1)->sockport')
  collector_up
  mkdir "$work/logs/collector"
  cp "$here/examples/myservice/log/collector/run" "$work/logs/collector/run"
  echo 127.0.0.1 > "$work/logs/collector/server"
  echo "$port" > "$work/logs/collector/port"
  loggers="$loggers collector"
  say "fanrelay: one stream to three loggers, the third a central syslog collector, with $toolkit"
else
  say "fanrelay: one stream to two loggers, with $toolkit"
  echo "(skipped the central collector: it needs rsyslogd with RELP, Debian packages rsyslog and rsyslog-relp)"
fi
mkfifo "$work/stream"
(cd "$work/logs" && exec fanrelay < "$work/stream") &
pid=$!
exec 6> "$work/stream"
for d in $loggers; do
  until ready "$work/logs/$d" 2> /dev/null; do sleep 0.1; done
done
printf 'request %s served\n' 1 2 3 >&6
if [ -n "$collector" ]; then
  # A short outage: the collector stopped, lines written meanwhile, the collector back.
  i=0
  while [ "$(cat "$work/collector/received" 2> /dev/null | wc -l)" -lt 3 ] && [ $i -lt 100 ]; do
    i=$((i + 1))
    sleep 0.1
  done
  kill "$collector"
  wait "$collector" || true
  echo "(the collector is stopped; requests 4 to 6 wait in the forwarder's queue on disk)"
  printf 'request %s served\n' 4 5 6 >&6
  sleep 1
  collector_up
  echo "(the collector is back)"
  i=0
  while [ "$(cat "$work/collector/received" 2> /dev/null | wc -l)" -lt 6 ] && [ $i -lt 150 ]; do
    i=$((i + 1))
    sleep 0.1
  done
fi
exec 6>&-
wait "$pid"
if [ -e "$work/logs/main/main/current" ]; then
  echo "main/main/current (multilog t), through stampdec:"
  stampdec < "$work/logs/main/main/current"
else
  echo "main/received:"
  cat "$work/logs/main/received"
fi
echo "archive/archive.log (penwell):"
cat "$work/logs/archive/archive.log"
if [ -n "$collector" ]; then
  # rsyslogd writes what it received on its own time.
  i=0
  while [ "$(cat "$work/collector/received" 2> /dev/null | wc -l)" -lt 6 ] && [ $i -lt 50 ]; do
    i=$((i + 1))
    sleep 0.1
  done
  echo "the collector's file (rsyslogd, sent over RELP from collector/run, through the outage):"
  cat "$work/collector/received"
fi
