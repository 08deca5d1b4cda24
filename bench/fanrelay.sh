# fanrelay to 1 logger against a dd relay, and to 4 and 16 loggers against tee to as many FIFOs,
# on 600 MB; then its memory with 500 loggers and its CPU time while idle. The loggers run under
# the supervise and svc stand-ins of tests/bin, so that the figures are fanrelay's own and not
# the toolkit's start-up and stop pauses.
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

# tee_cmd N: the input through tee to N FIFOs, each drained by cat.
tee_cmd() {
  local i d=$WORK/fifos$1
  mkdir "$d"
  for ((i = 1; i <= $1; i++)); do mkfifo "$d/f$i"; done
  echo "for f in $d/f*; do cat \$f > /dev/null & done; cat $input | tee $d/f* > /dev/null; wait"
}

header "fanrelay: $bytes bytes from a pipe to N loggers (run: exec cat > /dev/null)"
logger_tree "$WORK/loggers1" 1
compare "fanrelay, 1 logger" "cd $WORK/loggers1 && cat $input | fanrelay" \
  "dd bs=8k relay" "cat $input | dd bs=8k status=none | cat > /dev/null" "$bytes"
for n in 4 16; do
  logger_tree "$WORK/loggers$n" "$n"
  compare "fanrelay, $n loggers" "cd $WORK/loggers$n && cat $input | fanrelay" \
    "tee to $n FIFOs" "$(tee_cmd "$n")" "$bytes"
done

logger_tree "$WORK/loggers500" 500
read -r _ hwm <<< "$(bash "$here/fanrelay-idle.sh" "$WORK/loggers500" 1 10)"
echo
echo "fanrelay peak resident memory with 500 loggers, after 10 MB: $hwm kB"
logger_tree "$WORK/loggers10" 10
read -r idle _ <<< "$(bash "$here/fanrelay-idle.sh" "$WORK/loggers10" 30 0)"
echo "fanrelay CPU time in 30 s with 10 idle loggers and no input: $idle ms"
