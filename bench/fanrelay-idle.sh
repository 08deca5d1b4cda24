#!/bin/bash
# fanrelay-idle.sh DIR SECONDS RESCANS MEGABYTES: runs fanrelay in DIR with its input on a FIFO
# and waits for its loggers to start. Then, with no input, measures the CPU time it uses in
# SECONDS, and in RESCANS rescans asked for by SIGALRM, one at a time; then sends MEGABYTES of
# lines and ends the input. Prints the number of loggers started, the idle CPU time (ms), the
# CPU time per rescan (us) and fanrelay's peak resident memory (kB). fanrelay's standard error
# goes to DIR.err. When some loggers did not start, fanrelay is killed instead of stopping them
# all (each stop of a logger that never ran would wait for it), and its loggers are left running.
dir=$1
# One descriptor per logger, and some to spare.
ulimit -n 8192 2> /dev/null || ulimit -n "$(ulimit -Hn)"
fifo=$(mktemp -u)
mkfifo "$fifo"
(cd "$dir" && exec fanrelay < "$fifo" > /dev/null 2> "$dir.err") &
pid=$!
exec 7> "$fifo"
rm "$fifo"

# Started: every logger's supervise has written its pid, or their number has not grown for 3 s
# (fanrelay refused the others, or cannot start them).
loggers=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | wc -l)
started=0 still=0
while [ "$started" -lt "$loggers" ] && [ "$still" -lt 30 ] && [ -d "/proc/$pid" ]; do
  sleep 0.1
  now=$(find "$dir" -mindepth 3 -maxdepth 3 -path '*/supervise/pid' | wc -l)
  if [ "$now" -eq "$started" ]; then still=$((still + 1)); else still=0; fi
  started=$now
done

# cpu_ns: fanrelay's CPU time so far, in ns: from the scheduler's count where the kernel keeps
# one, else from the clock ticks of user and system time.
cpu_ns() {
  local run fields
  if read -r run _ 2> /dev/null < "/proc/$pid/schedstat"; then
    echo "$run"
  else
    read -r -a fields < "/proc/$pid/stat"
    echo $(( (fields[13] + fields[14]) * 1000000000 / $(getconf CLK_TCK) ))
  fi
}
# asleep: fanrelay waits in its loop (or has gone).
asleep() {
  local stat
  read -r stat < "/proc/$pid/stat" 2> /dev/null || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = S ]
}

before=$(cpu_ns)
sleep "$2"
idle_ms=$(( ($(cpu_ns) - before) / 1000000 ))

# A signal sent while the last one is still pending would be lost: each waits until fanrelay
# sleeps again, in pauses of 1 ms (a timed read on a FIFO that never delivers).
pause=$(mktemp -u)
mkfifo "$pause"
exec 9<> "$pause"
rm "$pause"
before=$(cpu_ns)
for ((i = 0; i < $3; i++)); do
  kill -ALRM "$pid"
  read -r -t 0.001 -u 9
  until asleep; do read -r -t 0.001 -u 9; done
done
rescan_us=$(( ($(cpu_ns) - before) / 1000 / ($3 > 0 ? $3 : 1) ))

[ "$4" -gt 0 ] && yes 'a log line of some forty bytes, more or less' | head -c "${4}000000" >&7
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
if [ "$started" -lt "$loggers" ]; then
  kill -KILL "$pid"
  wait "$pid" 2> /dev/null
else
  exec 7>&-
  wait "$pid"
fi
echo "$started $idle_ms $rescan_us $hwm"
