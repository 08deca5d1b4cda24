#!/bin/bash
# fanrelay-idle.sh DIR SECONDS MEGABYTES: runs fanrelay in DIR with its input on a FIFO; after
# SECONDS with no input, sends MEGABYTES of lines, then prints the CPU time fanrelay used while
# idle (ms) and its peak resident memory (kB), and ends the input.
dir=$1
fifo=$(mktemp -u)
mkfifo "$fifo"
(cd "$dir" && exec fanrelay < "$fifo" 2> /dev/null) &
pid=$!
exec 7> "$fifo"
rm "$fifo"
loggers=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | wc -l)
until [ "$(find "$dir" -mindepth 3 -maxdepth 3 -name pid | wc -l)" -ge "$loggers" ]; do
  sleep 0.1
done
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$2"
idle_ms=$(( ($(ticks) - before) * 1000 / $(getconf CLK_TCK) ))
[ "$3" -gt 0 ] && yes 'a log line of some forty bytes, more or less' | head -c "${3}000000" >&7
hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
exec 7>&-
wait "$pid"
echo "$idle_ms $hwm"
