#!/bin/bash
# penwell-run.sh INPUT SIZE OUTPUT [HWM_FILE]: appends INPUT (SIZE bytes) to OUTPUT with
# penwell, which does not end at the end of its input: waits until OUTPUT holds all of it,
# then stops penwell with SIGTERM. Writes penwell's peak resident memory (kB) to HWM_FILE when
# given. The wait runs shell builtins only (the file position read from /proc, a timed read
# on a FIFO that never delivers as the pause), so it costs next to nothing.
rm -f "$3"
exec 9<> "$DATA/pause"
penwell "$3" < "$1" &
pid=$!
pos=0
while [ "$pos" != "$2" ]; do
  read -r -t 0.001 -u 9
  { while read -r key value; do
      [ "$key" = "pos:" ] && pos=$value && break
    done < "/proc/$pid/fdinfo/3"; } 2> /dev/null
done
[ -n "${4:-}" ] && while read -r key value _; do
  [ "$key" = "VmHWM:" ] && echo "$value" > "$4"
done < "/proc/$pid/status"
kill -TERM "$pid"
wait "$pid"
