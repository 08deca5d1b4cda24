#!/bin/sh
# tests/repeat.sh [-b BUSY] [-B BUILD] [-o DIR] N: runs the quick suite (make check) N times in
# a row, each time with BUSY busy loops (0 by default) beside it, and prints a line per run: its
# number, the busy loops, its time, and PASS or FAIL with the tests that failed. Each run's
# output is kept in DIR (by default a new directory under /tmp), a failed run's ctest log too.
# Exits 1 when any run failed. For whoever changes the tests: a test that fails one run in ten,
# quiet or busy, fails a newcomer's first make check.
set -u
busy=0
build=build
logs=
usage() { echo "usage: tests/repeat.sh [-b BUSY] [-B BUILD] [-o DIR] N" >&2; exit 2; }
while getopts b:B:o: opt; do
  case $opt in
    b) busy=$OPTARG ;;
    B) build=$OPTARG ;;
    o) logs=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || usage
runs=$1
cd "$(dirname "$0")/.." || exit 1
[ -n "$logs" ] || logs=$(mktemp -d /tmp/repeat.XXXXXX) || exit 1
mkdir -p "$logs" || exit 1
# Built once before the first run, so that no run's time includes the build.
make -s BUILD="$build" > "$logs/build.log" 2>&1 || { echo "build failed: $logs/build.log"; exit 1; }

loops=
stop_loops() {
  # shellcheck disable=SC2086 # a list of pids
  [ -z "$loops" ] || kill $loops 2> /dev/null
  loops=
}
trap 'stop_loops; exit 130' INT TERM

failed_runs=0
echo "logs in $logs"
printf '%-4s %-5s %-8s %s\n' run busy seconds result
for i in $(seq "$runs"); do
  for _ in $(seq "$busy"); do
    sh -c 'while :; do :; done' &
    loops="$loops $!"
  done
  began=$(date +%s)
  make -s check BUILD="$build" > "$logs/run-$i.log" 2>&1
  status=$?
  took=$(($(date +%s) - began))
  stop_loops
  if [ "$status" -eq 0 ]; then
    result=PASS
  else
    failed_runs=$((failed_runs + 1))
    cp "$build/Testing/Temporary/LastTest.log" "$logs/run-$i-LastTest.log" 2> /dev/null
    # ctest's list of the failed tests: "  5 - fanrelay-relay (Failed)".
    failed=$(sed -n '/The following tests FAILED/,$p' "$logs/run-$i.log" |
      awk '$2 == "-" { printf " %s", $3 }')
    result="FAIL${failed:- (see the log)}"
  fi
  printf '%-4s %-5s %-8s %s\n' "$i" "$busy" "$took" "$result"
  # The bats tests that failed, by name.
  grep -h '^not ok' "$logs/run-$i.log" | sed 's/^/     /'
done
echo "$failed_runs of $runs runs failed"
[ "$failed_runs" -eq 0 ]
