#!/bin/sh
# Runs the tools on a small sample so that a newcomer sees what each one does.
set -eu
BIN=$(cd "${1:-build/bin}" && pwd)
PATH="$BIN:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say() { printf '\n== %s\n' "$*"; }

say "A labelled log, made on the spot (seconds 1261241824 onwards):"
printf '%s\n' \
  '@400000004b2d05e0075bcd15 service started' \
  '@400000004b2d05e11dcd6500 accepted connection from 192.0.2.7' \
  '@400000004b2d05e23b9ac9ff request done in 12 ms' \
  'a line without a label' > "$work/log"
cat "$work/log"

say "stampdec < log: each label becomes decimal seconds.nanoseconds"
stampdec < "$work/log" | tee "$work/decimal"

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
