# shellcheck shell=bash   # sourced by bench/run.sh
# System calls per MB of each program beside tee (and dd for penwell) doing the same job,
# counted by strace -c on 60 MB (6 with QUICK=1). Only the traced command's own calls count:
# not those of fanrelay's loggers, nor of twinfeed's program, nor of the readers of tee's FIFOs.
if ! command -v strace > /dev/null || ! strace -qq -o /dev/null true 2> /dev/null; then
  printf '\nsystem calls per MB: skipped, strace is not installed or cannot trace here\n'
  return 0
fi
labelled_input "$(mb 60)"
bytes=$(stat -c %s "$input")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH="$here/../tests/bin:$PATH"
out_dir=$DATA; [ -d /dev/shm ] && [ -w /dev/shm ] && out_dir=/dev/shm
out=$out_dir/svlogtools-calls.out

# calls COMMAND: runs a shell command, where PLACE says, in which STRACE stands for "strace -c"
# and its output file, and prints the calls that strace counted, per MB of the input.
calls() {
  local trace=$WORK/calls
  rm -f "$trace"
  # shellcheck disable=SC2086 # PLACE is a command and its arguments, or nothing
  $PLACE bash -c "${1//STRACE/strace -qq -c -o $trace}" > /dev/null 2> "$WORK/stderr" ||
    { echo "failed: $(head -n 1 "$WORK/stderr")"; return; }
  awk -v bytes="$bytes" '$NF == "total" { printf "%.1f", $4 * 1000000 / bytes }' "$trace"
}

# fifo_readers N: N new FIFOs in a folder of their own, each drained by cat, for tee; prints
# the folder.
fifo_readers() {
  local i d
  d=$(mktemp -d "$WORK/fifos.XXXXXX")
  for ((i = 1; i <= $1; i++)); do mkfifo "$d/f$i"; done
  echo "$d"
}

# penwell_calls: penwell does not end at the end of its input: it is stopped once the file
# holds all of it.
penwell_calls() {
  rm -f "$out"
  bash -c "exec strace -qq -c -o $WORK/calls penwell $out < $input" 2> /dev/null &
  local tracer=$! pid=""
  until [ "$(stat -c %s "$out" 2> /dev/null)" = "$bytes" ]; do sleep 0.1; done
  read -r pid _ < "/proc/$tracer/task/$tracer/children"
  kill -TERM "$pid"
  wait "$tracer"
  awk -v bytes="$bytes" '$NF == "total" { printf "%.1f", $4 * 1000000 / bytes }' "$WORK/calls"
}

for n in 1 4 16; do
  mkdir "$WORK/calls$n"
  for ((i = 1; i <= n; i++)); do
    mkdir "$WORK/calls$n/l$i"
    printf '#!/bin/sh\nexec cat > /dev/null\n' > "$WORK/calls$n/l$i/run"
    chmod +x "$WORK/calls$n/l$i/run"
  done
done
# fanrelay's calls depend on how its rounds meet its input and its loggers, which the
# placement changes: one table for each.
for where in $PLACEMENTS; do
  place "$where"
  printf '\nfanrelay: system calls per MB (strace -c, fanrelay alone), %s bytes, %s\n' "$bytes" \
    "$placed"
  printf '%-20s %8s %8s %10s  %-22s %8s\n' "" "default" "copying" "zero-copy" "against" "calls/MB"
  for n in 1 4 16; do
    s=s; [ "$n" -eq 1 ] && s=
    if [ "$n" -eq 1 ]; then
      other_name="the middle cat of 3"
      other=$(calls "cat $input | STRACE cat | cat > /dev/null")
    else
      d=$(fifo_readers "$n")
      other_name="tee to $n FIFOs"
      other=$(calls "for f in $d/f*; do cat \$f > /dev/null & done; cat $input | STRACE tee $d/f*; wait")
    fi
    printf '%-20s %8s %8s %10s  %-22s %8s\n' "fanrelay, $n logger$s" \
      "$(calls "cd $WORK/calls$n && cat $input | STRACE fanrelay")" \
      "$(calls "cd $WORK/calls$n && cat $input | FANRELAY_ZERO_COPY=0 STRACE fanrelay")" \
      "$(calls "cd $WORK/calls$n && cat $input | FANRELAY_ZERO_COPY=1 STRACE fanrelay")" \
      "$other_name" "$other"
  done
done
PLACE=""

printf '\nsystem calls per MB (strace -c, the command alone), %s bytes\n' "$bytes"
printf '%-32s %8s  %-32s %8s\n' "command" "calls/MB" "against" "calls/MB"
printf '%-32s %8s  %-32s %8s\n' "twinfeed sh -c 'cat >/dev/null'" \
  "$(calls "STRACE twinfeed sh -c 'cat > /dev/null' < $input")" "tee >(cat >/dev/null)" \
  "$(calls "STRACE tee >(cat > /dev/null) < $input")"
penwell=$(penwell_calls)
printf '%-32s %8s  %-32s %8s\n' "penwell" "$penwell" "tee -a" \
  "$(calls "rm -f $out; STRACE tee -a $out < $input")"
printf '%-32s %8s  %-32s %8s\n' "" "" "dd bs=4096 oflag=append fsync" \
  "$(calls "rm -f $out; STRACE dd bs=4096 oflag=append conv=notrunc,fsync of=$out < $input")"
rm -f "$out"
