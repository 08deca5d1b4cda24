# shellcheck shell=bash   # sourced by bench/run.sh
# Shared by the benchmark scripts: data sets, timing in alternating pairs, and the tables.
# BIN is the folder of the built programs; DATA the folder for generated data sets; WORK a
# folder for the run's own logger trees and FIFOs, removed at the end.
DATA=${DATA:-${BIN%/bin}/bench-data}
mkdir -p "$DATA"
PATH="$BIN:$PATH"

# A single timing on this machine swings by a third from run to run, so every ratio comes from
# pairs: the two commands run one after the other, PAIRS times, after one warm-up pair, and a
# row shows the median of the per-pair ratios with the least and greatest. Inputs are sized so
# that a run takes about a second. QUICK=1 takes a tenth of the data and 3 pairs: a quick look.
if [ "${QUICK:-}" = 1 ]; then
  SCALE=10 PAIRS=${PAIRS:-3}
else
  SCALE=1 PAIRS=${PAIRS:-5}
fi
WORK=$(mktemp -d "$DATA/run.XXXXXX")

# stop_leftovers DIR: ends every process whose working directory lies in DIR (loggers and
# supervise stand-ins that a failed run left behind): TERM, and KILL to those still there.
stop_leftovers() {
  local sig pids
  for sig in TERM TERM KILL; do
    pids=$(find /proc -mindepth 2 -maxdepth 2 -name cwd \( -lname "$1" -o -lname "$1/*" \) \
      2> /dev/null | cut -d/ -f3)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086 # one argument per process id
    kill -"$sig" $pids 2> /dev/null
    sleep 2
  done
}

end_bench() {
  stop_leftovers "$WORK"
  rm -rf "$WORK"
}
trap end_bench EXIT
trap 'exit 130' INT TERM

# mb MEGABYTES: an input size in bytes, MEGABYTES million (a tenth of that with QUICK=1).
mb() {
  echo $(( $1 * 1000000 / SCALE ))
}

# labelled_input BYTES: sets input to a file of BYTES bytes of a deterministic log of labelled
# lines of 106 bytes (the last one cut short), generated into DATA once: the largest is the log
# itself, the others are its first bytes.
labelled_input() {
  local log=$DATA/labelled.log
  if [ ! -s "$log" ] || [ "$(stat -c %s "$log")" -lt "$1" ]; then
    rm -f "$DATA"/in-*.log "$DATA"/decimal-*.log
    awk -v n=$(( $1 / 106 + 1 )) 'BEGIN {
      pad = "service message with some words in it, a request id and a status code";
      for (i = 0; i < n; i++)
        printf "@40000000%08x%08x %s %09d\n", 1700000000 + int(i / 100), (i % 100) * 10000000, pad, i
    }' | head -c "$1" > "$log.tmp" && mv "$log.tmp" "$log"
  fi
  input=$log
  [ "$(stat -c %s "$log")" -eq "$1" ] && return
  input=$DATA/in-$1.log
  [ -s "$input" ] || head -c "$1" "$log" > "$input"
}

# Where a row runs: PLACE empty runs it on the whole machine; PLACE=$PAIR_CPUS holds the whole
# command, every process of it, to two processors. PLACEMENTS lists the placements a table shows:
# the two processors (the small machines most services run on, and a figure that compares
# across machines) only when the machine has more than two, then the whole machine.
PAIR_CPUS="taskset -c 0,1"
PLACE=""
PLACEMENTS="whole"
if command -v taskset > /dev/null && [ "$(nproc)" -gt 2 ] && taskset -c 0,1 true 2> /dev/null
then
  PLACEMENTS="two whole"
fi

# place NAME: sets PLACE for NAME (two or whole), and placed to the placement's words.
place() {
  if [ "$1" = two ]; then
    PLACE=$PAIR_CPUS
    placed="held to two processors (taskset -c 0,1)"
  else
    PLACE=""
    placed="on the whole machine ($(nproc) processors)"
  fi
}

# run_timed COMMAND: runs a shell command, where PLACE says, with its output thrown away and
# sets usecs to its wall-clock time in microseconds, from bash's clock. When the command fails,
# it fails and sets usecs to the command's first line of standard error.
run_timed() {
  local start=$EPOCHREALTIME end
  # shellcheck disable=SC2086 # PLACE is a command and its arguments, or nothing
  if ! $PLACE bash -c "$1" > /dev/null 2> "$WORK/stderr"; then
    usecs="failed: $(head -n 1 "$WORK/stderr")"
    return 1
  fi
  end=$EPOCHREALTIME
  usecs=$(( ${end/./} - ${start/./} ))
}

# The awk functions of the tables: the median of a sorted list, and an insertion sort.
AWK_STATS='
  function median(v, n) { return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
  function sort(v, n,   i, j, x) {
    for (i = 2; i <= n; i++) {
      x = v[i]
      for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]
      v[j + 1] = x
    }
  }
'

# compare NAME COMMAND OTHER_NAME OTHER_COMMAND BYTES: runs COMMAND and OTHER_COMMAND
# alternately, one warm-up pair and then PAIRS pairs, each moving BYTES bytes, and prints one
# row: each side's median MB/s, then the median, least and greatest over the pairs of OTHER's
# time divided by this one's (above 1: this one is faster).
compare() {
  local i times="" other_times=""
  for ((i = 0; i <= PAIRS; i++)); do
    run_timed "$2" || { printf '%-32s %s\n' "$1" "$usecs"; return; }
    [ "$i" -eq 0 ] || times+=" $usecs"
    run_timed "$4" || { printf '%-32s %8s  %-32s %s\n' "$1" "" "$3" "$usecs"; return; }
    [ "$i" -eq 0 ] || other_times+=" $usecs"
  done
  awk -v name="$1" -v other="$3" -v bytes="$5" -v a="$times" -v b="$other_times" "$AWK_STATS"'
    BEGIN {
      n = split(a, ta); split(b, tb)
      for (i = 1; i <= n; i++) { ma[i] = bytes / ta[i]; mb[i] = bytes / tb[i]; r[i] = tb[i] / ta[i] }
      sort(ma, n); sort(mb, n); sort(r, n)
      printf "%-32s %8.1f  %-32s %8.1f %6.2f  %4.2f-%4.2f\n",
        name, median(ma, n), other, median(mb, n), median(r, n), r[1], r[n]
    }'
}

# compare_many NAME COMMAND BYTES OTHER_NAME OTHER_COMMAND...: as compare, with every command
# run in turn in each round, and one row for each other command against this one.
compare_many() {
  local name=$1 cmd=$2 bytes=$3 i j
  shift 3
  local -a names=("$name") cmds=("$cmd") times=("")
  while [ $# -ge 2 ]; do
    names+=("$1") cmds+=("$2") times+=("")
    shift 2
  done
  for ((i = 0; i <= PAIRS; i++)); do
    for j in "${!cmds[@]}"; do
      run_timed "${cmds[$j]}" || { printf '%-32s %s\n' "${names[$j]}" "$usecs"; return; }
      [ "$i" -eq 0 ] || times[j]+=" $usecs"
    done
  done
  for ((j = 1; j < ${#cmds[@]}; j++)); do
    awk -v name="$([ "$j" -eq 1 ] && echo "$name")" -v other="${names[$j]}" -v bytes="$bytes" \
        -v a="${times[0]}" -v b="${times[$j]}" -v first="$j" "$AWK_STATS"'
      BEGIN {
        n = split(a, ta); split(b, tb)
        for (i = 1; i <= n; i++) { ma[i] = bytes / ta[i]; mb[i] = bytes / tb[i]; r[i] = tb[i] / ta[i] }
        sort(ma, n); sort(mb, n); sort(r, n)
        printf "%-32s %8s  %-32s %8.1f %6.2f  %4.2f-%4.2f\n", name,
          first == 1 ? sprintf("%.1f", median(ma, n)) : "", other, median(mb, n), median(r, n), r[1], r[n]
      }'
  done
}

# header TITLE: a table's title, the machine's load and the column heads.
header() {
  local l1 l5 l15
  read -r l1 l5 l15 _ < /proc/loadavg
  printf '\n%s\nload average %s %s %s; %d pairs after one warm-up pair%s\n' \
    "$1" "$l1" "$l5" "$l15" "$PAIRS" \
    "$([ "$SCALE" -eq 1 ] || echo ", on a tenth of the data (QUICK=1: a quick look)")"
  printf '%-32s %8s  %-32s %8s %6s  %s\n' "command" "MB/s" "against" "MB/s" "ratio" "min-max"
}
