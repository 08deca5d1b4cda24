#!/bin/sh
# make fuzz: runs every fuzz target of a build for a number of seconds and prints what each
# did. A target is fuzz/NAME_fuzz.cpp, with its seed corpus in fuzz/corpus/NAME_fuzz/, which
# it only reads. What a run finds stays in the build directory:
# inputs that reached new code in BUILD/fuzz/NAME/corpus/ (the next run starts from them too),
# the whole log in BUILD/fuzz/NAME/log, and an input that made the target fail in
# BUILD/fuzz/NAME/, named here, ready to become a regression test.
# Usage: tests/fuzz.sh BUILD SECONDS
set -u
build=$(cd "$1" && pwd)
seconds=$2
src=$(cd "$(dirname "$0")/.." && pwd)

# The targets allocate and free a great deal; a smaller quarantine for freed memory keeps
# AddressSanitizer from holding hundreds of megabytes on a shared machine.
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
export ASAN_OPTIONS

status=0
for source in "$src"/fuzz/*_fuzz.cpp; do
  [ -e "$source" ] || continue
  name=$(basename "$source" .cpp)
  work=$build/fuzz/$name
  mkdir -p "$work/corpus"
  if "$build/bin/$name" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$work/" \
       "$work/corpus" "$src/fuzz/corpus/$name" > "$work/log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
    reached=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/log" | tail -n 1)
    echo "$name: $runs runs in ${seconds}s ($rate/s), $reached"
  else
    status=1
    # The target's own complaint or the sanitizer's, the frames in this tree, the summary.
    echo "$name: FAILED:"
    grep -E "^$name: |^==[0-9]+== ?ERROR|^ +#[0-9]+ .* $src/[^ ()]*:[0-9]+|^SUMMARY" "$work/log" |
      head -n 30 | sed 's/^/  /'
    input=$(sed -n 's/.*Test unit written to //p' "$work/log" | tail -n 1)
    if [ -n "$input" ]; then
      echo "$name: the input is in $input"
      echo "$name: run it again with $build/bin/$name $input"
    else
      echo "$name: no input was saved; see $work/log"
    fi
  fi
done
exit $status
