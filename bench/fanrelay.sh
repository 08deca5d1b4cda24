# shellcheck shell=bash   # sourced by bench/run.sh
# fanrelay to 1, 4 and 16 loggers, its default path against its copying path
# (FANRELAY_ZERO_COPY=0), its zero-copy path (FANRELAY_ZERO_COPY=1) and the copying relay a
# user would pick instead: cat | cat | cat into one logger, tee to as many FIFOs into more, on
# 600 MB, each table held to two processors and on the whole machine (there also to 2 and 3
# loggers, where the default path changes from copying to zero-copy); then
# its own CPU time on each path against the middle cat's; to one logger with a lossy logger
# beside it that reads nothing against that logger alone; then its memory and its CPU time per
# rescan with 2,000 loggers (200 with QUICK=1), and its CPU time per rescan and while idle with
# 10; last, the cost of a rewrite of the status file and of a rescan with one. The loggers run
# under the supervise and svc stand-ins of tests/bin, so that the figures are fanrelay's own
# and not the toolkit's start-up and stop pauses.
labelled_input "$(mb 600)"
bytes=$(stat -c %s "$input")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH="$here/../tests/bin:$PATH"

# logger_tree DIR N: a new folder of N logger directories whose run is "exec cat > /dev/null"
# (shell builtins and one mkdir and chmod, for 2,000 of them).
logger_tree() {
  local i
  mkdir "$1"
  (cd "$1" && mkdir $(seq -f 'l%.0f' "$2"))
  for ((i = 1; i <= $2; i++)); do
    printf '#!/bin/sh\nexec cat > /dev/null\n' > "$1/l$i/run"
  done
  chmod +x "$1"/l*/run
}

# tee_cmd N: the input through tee to N FIFOs, each drained by cat (the FIFOs made once).
tee_cmd() {
  local i d=$WORK/fifos$1
  if [ ! -d "$d" ]; then
    mkdir "$d"
    for ((i = 1; i <= $1; i++)); do mkfifo "$d/f$i"; done
  fi
  echo "for f in $d/f*; do cat \$f > /dev/null & done; cat $input | tee $d/f* > /dev/null; wait"
}

for n in 1 2 3 4 16; do logger_tree "$WORK/loggers$n" "$n"; done
for where in $PLACEMENTS; do
  counts="1 4 16"
  [ "$where" = two ] || counts="1 2 3 4 16"
  place "$where"
  header "fanrelay: $bytes bytes from a pipe to N loggers (run: exec cat > /dev/null), $placed;
its default path against its copying path (FANRELAY_ZERO_COPY=0), its zero-copy path
(FANRELAY_ZERO_COPY=1: loggers that keep up fed by tee(2)), and cat | cat | cat or tee(1)"
  for n in $counts; do
    s=s; [ "$n" -eq 1 ] && s=
    other_name="tee to $n FIFO$s" other=$(tee_cmd "$n")
    if [ "$n" -eq 1 ]; then
      other_name="cat | cat | cat" other="cat $input | cat | cat > /dev/null"
    fi
    compare_many "fanrelay, $n logger$s" "cd $WORK/loggers$n && cat $input | fanrelay" "$bytes" \
      "copying path, $n logger$s" "cd $WORK/loggers$n && cat $input | FANRELAY_ZERO_COPY=0 fanrelay" \
      "zero-copy path, $n logger$s" "cd $WORK/loggers$n && cat $input | FANRELAY_ZERO_COPY=1 fanrelay" \
      "$other_name" "$other"
  done
done
PLACE=""

# own_cpu N: fanrelay's own CPU time (user + system, not its loggers') per GB on its default,
# copying and zero-copy paths run in turn where PLACE says, with the middle cat of
# cat | cat | cat beside them into one logger, one warm-up round and then PAIRS rounds: the
# medians, and for one logger the median, least and greatest of the default's CPU time over
# the middle cat's, round by round.
own_cpu() {
  local i t def="" copy="" zc="" mid=""
  for ((i = 0; i <= PAIRS; i++)); do
    # shellcheck disable=SC2086 # PLACE is a command and its arguments, or nothing
    {
      t=$($PLACE perl "$here/own-cpu.pl" "$input" "$WORK/loggers$1") || return
      [ "$i" -eq 0 ] || def+=" ${t% *}"
      t=$($PLACE perl "$here/own-cpu.pl" "$input" "$WORK/loggers$1" FANRELAY_ZERO_COPY=0) ||
        return
      [ "$i" -eq 0 ] || copy+=" ${t% *}"
      t=$($PLACE perl "$here/own-cpu.pl" "$input" "$WORK/loggers$1" FANRELAY_ZERO_COPY=1) ||
        return
      [ "$i" -eq 0 ] || zc+=" ${t% *}"
      if [ "$1" -eq 1 ]; then
        t=$($PLACE perl "$here/own-cpu.pl" -c "$input") || return
        [ "$i" -eq 0 ] || mid+=" ${t% *}"
      fi
    }
  done
  awk -v n="$1" -v bytes="$bytes" -v a="$def" -v b="$copy" -v c="$zc" -v d="$mid" \
      "$AWK_STATS"'
    BEGIN {
      k = split(a, ta); split(b, tb); split(c, tc); m = split(d, td)
      for (i = 1; i <= k; i++) {
        if (m) r[i] = ta[i] / td[i]
        ta[i] *= 1e9 / bytes; tb[i] *= 1e9 / bytes; tc[i] *= 1e9 / bytes; td[i] *= 1e9 / bytes
      }
      sort(ta, k); sort(tb, k); sort(tc, k)
      line = sprintf("%2d logger%s %10.2f s %12.2f s %12.2f s", n, n == 1 ? " " : "s",
        median(ta, k), median(tb, k), median(tc, k))
      if (m) {
        sort(td, m); sort(r, m)
        line = line sprintf(" %10.2f s %8.2f  %4.2f-%4.2f", median(td, m), median(r, m), r[1], r[m])
      }
      print line
    }'
}

for where in $PLACEMENTS; do
  place "$where"
  echo
  echo "fanrelay's own CPU time (user + system, of the fanrelay process alone) per GB, $placed"
  printf '%-10s %12s %14s %14s %12s %8s  %s\n' "" "default" "copying path" "zero-copy" \
    "middle cat" "def/cat" "min-max"
  for n in 1 4 16; do own_cpu "$n"; done
done
PLACE=""

# A lossy logger that reads nothing while the input flows beside one that reads everything:
# the input should flow as with the reader alone, the lossy one skipped a ring's worth at a
# time. Once the input has ended it reads its pipe out (the gate, a FIFO outside the served
# directory, opens when the input's writer has finished), since the stop waits for every
# logger to read its pipe empty and would otherwise time the 5-s wait for one that never
# reads.
header "fanrelay: $bytes bytes to one logger, with a lossy logger that reads nothing against none"
logger_tree "$WORK/lossy" 1
mkdir "$WORK/lossy/deaf"
mkfifo "$WORK/lossy-gate"
printf '#!/bin/sh\ncat %s > /dev/null\nexec cat > /dev/null\n' "$WORK/lossy-gate" > "$WORK/lossy/deaf/run"
chmod +x "$WORK/lossy/deaf/run"
touch "$WORK/lossy/deaf/lossy"
compare "with a lossy one, reading none" \
  "cd $WORK/lossy && { cat $input; : > $WORK/lossy-gate; } | fanrelay" \
  "the one logger alone" "cd $WORK/loggers1 && cat $input | fanrelay" "$bytes"

# With many loggers (more descriptors than the usual 1,024), the stand-ins take most of the
# time: starting and stopping one costs some 20 ms, and each byte is copied to every logger.
many=$(( 2000 / SCALE ))
logger_tree "$WORK/loggers$many" "$many"
read -r started _ rescan_us hwm <<< "$(bash "$here/fanrelay-idle.sh" "$WORK/loggers$many" 0 \
  $(( 100 / SCALE )) 1)"
echo
echo "fanrelay with $started loggers: peak resident memory after 1 MB: $hwm kB;" \
  "CPU time per rescan: $rescan_us us"
if [ "$started" -lt "$many" ]; then
  echo "  (it started only $started of $many loggers and was killed; its first error line, of" \
    "$(wc -l < "$WORK/loggers$many.err"):"
  echo "  $(head -n 1 "$WORK/loggers$many.err"))"
  stop_leftovers "$WORK/loggers$many"
fi
logger_tree "$WORK/loggers10" 10
idle_s=$(( 30 / SCALE ))
read -r _ idle_ms rescan_us _ <<< "$(bash "$here/fanrelay-idle.sh" "$WORK/loggers10" "$idle_s" \
  $(( 100 / SCALE )) 0)"
echo "fanrelay with 10 loggers: CPU time per rescan: $rescan_us us;" \
  "in $idle_s s idle with no input: $idle_ms ms"

# The status file (FANRELAY_STATUS): the cost of one rewrite, fanrelay's own code
# (status_file_bench), at 10 and 2,000 loggers in both forms; then fanrelay's CPU time per
# rescan with no file and with a .prom file, in alternating runs. Each on two processors
# (taskset -c 0,1) and on the whole machine.
echo
echo "fanrelay's status file: one rewrite with N loggers, CPU and wall-clock time in us (median of"
echo "5 runs of $(( 1000 / SCALE )) rewrites), and the file's size"
printf '%-24s %-12s %10s %10s %10s\n' "" "processors" "CPU" "wall" "bytes"
status_rewrite() {
  local n=$1 form=$2 where=$3 i c w cpu="" wall="" size
  local -a pin=()
  [ "$where" = all ] || pin=(taskset -c "$where")
  for ((i = 0; i < 5; i++)); do
    read -r c w size <<< "$("${pin[@]}" "$BIN/status_file_bench" "$n" "$form" $(( 1000 / SCALE )))"
    cpu+=" $c" wall+=" $w"
  done
  awk -v name="$n loggers, $form" -v where="$where" -v a="$cpu" -v b="$wall" -v size="$size" "$AWK_STATS"'
    BEGIN { k = split(a, ta); split(b, tb); sort(ta, k); sort(tb, k)
            printf "%-24s %-12s %10.1f %10.1f %10d\n", name, where, median(ta, k), median(tb, k), size }'
}
for n in 10 2000; do
  for form in prom text; do
    for where in 0,1 all; do status_rewrite "$n" "$form" "$where"; done
  done
done

echo
echo "fanrelay's CPU time per rescan in us, with no status file and with a .prom file (median of 3"
echo "alternating runs of $(( 100 / SCALE )) rescans)"
printf '%-24s %-12s %10s %10s %10s\n' "" "processors" "no file" ".prom" "difference"
scan_cost() {
  local n=$1 where=$2 i none="" prom="" us
  local -a pin=()
  [ "$where" = all ] || pin=(taskset -c "$where")
  for ((i = 0; i < 3; i++)); do
    read -r _ _ us _ <<< "$("${pin[@]}" bash "$here/fanrelay-idle.sh" "$WORK/loggers$n" 0 $(( 100 / SCALE )) 0)"
    none+=" $us"
    read -r _ _ us _ <<< "$(FANRELAY_STATUS="$WORK/status-$n.prom" "${pin[@]}" bash "$here/fanrelay-idle.sh" \
      "$WORK/loggers$n" 0 $(( 100 / SCALE )) 0)"
    prom+=" $us"
  done
  awk -v name="$n loggers" -v where="$where" -v a="$none" -v b="$prom" "$AWK_STATS"'
    BEGIN { k = split(a, ta); split(b, tb); sort(ta, k); sort(tb, k)
            printf "%-24s %-12s %10d %10d %10d\n", name, where, median(ta, k), median(tb, k),
              median(tb, k) - median(ta, k) }'
}
for n in 10 "$many"; do
  for where in 0,1 all; do scan_cost "$n" "$where"; done
done
