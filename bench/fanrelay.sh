# fanrelay to 1, 4 and 16 loggers against tee to as many FIFOs and, for one logger, a dd relay;
# then its memory with 500 loggers and its CPU time while idle. The loggers run under the
# supervise and svc stand-ins of tests/bin, so that the figures are fanrelay's own and not
# the toolkit's start-up and stop pauses.
shared_input
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH="$here/../tests/bin:$PATH"

# logger_tree DIR N: N logger directories whose run is "exec cat > /dev/null".
logger_tree() {
  [ -d "$1" ] && [ "$(ls "$1" | wc -l)" -eq "$2" ] && return
  rm -rf "$1"
  mkdir -p "$1"
  for i in $(seq "$2"); do
    mkdir "$1/l$i"
    printf '#!/bin/sh\nexec cat > /dev/null\n' > "$1/l$i/run"
    chmod +x "$1/l$i/run"
  done
}

# tee_fifos N: the input through tee to N FIFOs, each drained by cat.
tee_cmd() {
  local n=$1 d=$DATA/fifos$1
  mkdir -p "$d"
  for i in $(seq "$n"); do [ -p "$d/f$i" ] || mkfifo "$d/f$i"; done
  echo "for f in $d/f*; do cat \$f > /dev/null & done; cat $input | tee $d/f* > /dev/null; wait"
}

header "fanrelay: $bytes bytes from a pipe to N loggers (run: exec cat > /dev/null)" "x other"
for n in 1 4 16; do
  logger_tree "$DATA/loggers$n" "$n"
  fan_t=$(best_seconds "cd $DATA/loggers$n && cat $input | fanrelay 2> /dev/null")
  tee_t=$(best_seconds "$(tee_cmd "$n")")
  if [ "$n" -eq 1 ]; then
    dd_t=$(best_seconds "cat $input | dd bs=8k status=none | cat > /dev/null")
    row "dd bs=8k relay" "$dd_t" "$bytes" "$lines" "$dd_t"
    row "fanrelay, 1 logger (x dd)" "$fan_t" "$bytes" "$lines" "$dd_t"
  fi
  row "tee to $n FIFOs" "$tee_t" "$bytes" "$lines" "$tee_t"
  row "fanrelay, $n loggers (x tee)" "$fan_t" "$bytes" "$lines" "$tee_t"
done

logger_tree "$DATA/loggers500" 500
read -r _ hwm <<< "$(bash "$here/fanrelay-idle.sh" "$DATA/loggers500" 1 10)"
echo "fanrelay peak resident memory with 500 loggers, after 10 MB: $hwm kB"
logger_tree "$DATA/loggers10" 10
read -r idle _ <<< "$(bash "$here/fanrelay-idle.sh" "$DATA/loggers10" 30 0)"
echo "fanrelay CPU time in 30 s with 10 idle loggers and no input: $idle ms"
