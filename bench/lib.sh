# Shared by the benchmark scripts: data sets and timing.
# BIN is the folder of the built programs; DATA the folder for generated data sets.
DATA=${DATA:-${BIN%/bin}/bench-data}
mkdir -p "$DATA"
PATH="$BIN:$PATH"

# best_seconds COMMAND: the best wall-clock time of three runs of a shell command, in
# seconds. hyperfine does the runs when it is installed; otherwise the shell clock does.
best_seconds() {
  if command -v hyperfine > /dev/null; then
    hyperfine -N --runs 3 --warmup 1 --style none --export-csv "$DATA/run.csv" \
      -- "bash -c '$1'" > /dev/null 2>&1 || { echo fail; return; }
    awk -F, 'NR == 2 { print $7 }' "$DATA/run.csv"
  else
    local best="" i start end t
    for i in 1 2 3; do
      start=$(date +%s%N)
      bash -c "$1" > /dev/null 2>&1 || { echo fail; return; }
      end=$(date +%s%N)
      t=$(( end - start ))
      [ -z "$best" ] || [ "$t" -lt "$best" ] && best=$t
    done
    awk -v ns="$best" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
  fi
}

# labelled_log FILE LINES: a deterministic log of LINES labelled lines of 100 bytes each.
labelled_log() {
  [ -s "$1" ] && return
  awk -v n="$2" 'BEGIN {
    pad = "service message with some words in it, a request id and a status code";
    for (i = 0; i < n; i++)
      printf "@40000000%08x%08x %s %09d\n", 1700000000 + int(i / 100), (i % 100) * 10000000, pad, i
  }' > "$1.tmp" && mv "$1.tmp" "$1"
}

# shared_input: sets input, bytes and lines for the 150 MB data set of the penwell, twinfeed
# and fanrelay tables (the first 150 MB of the labelled log).
shared_input() {
  labelled_log "$DATA/labelled.log" 2000000
  input=$DATA/150mb.log
  [ -s "$input" ] || head -c 150000000 "$DATA/labelled.log" > "$input"
  bytes=$(stat -c %s "$input")
  lines=$(wc -l < "$input")
}

# row NAME SECONDS BYTES LINES BASE_SECONDS: one table row with MB/s, lines/s and the ratio
# of this throughput to the base's.
row() {
  awk -v name="$1" -v t="$2" -v bytes="$3" -v lines="$4" -v base="$5" 'BEGIN {
    if (t == "fail") { printf "%-34s %10s\n", name, "failed"; exit }
    printf "%-34s %10.1f %12.0f %8.2f\n", name, bytes / t / 1e6, lines / t, base / t }'
}

header() {
  printf '\n%s\n%-34s %10s %12s %8s\n' "$1" "command" "MB/s" "lines/s" "$2"
}
