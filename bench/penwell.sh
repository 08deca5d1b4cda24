# shellcheck shell=bash   # sourced by bench/run.sh
# penwell against dd appending 4 KiB blocks with one fsync at the end on 600 MB, and against
# multilog, ten times slower, on 60 MB.
# The output goes to memory where it can, so that disk write-back does not swamp the figures.
out_dir=$DATA; [ -d /dev/shm ] && [ -w /dev/shm ] && out_dir=/dev/shm
out=$out_dir/svlogtools-bench.out
here=$(dirname "${BASH_SOURCE[0]}")
[ -p "$DATA/pause" ] || mkfifo "$DATA/pause"
export DATA

header "penwell: appending to a file in $out_dir"
labelled_input "$(mb 600)"
bytes=$(stat -c %s "$input")
compare "penwell ($bytes bytes)" "bash $here/penwell-run.sh $input $bytes $out" \
  "dd bs=4096 oflag=append fsync" \
  "rm -f $out; dd bs=4096 oflag=append conv=notrunc,fsync of=$out < $input" "$bytes"
if command -v multilog > /dev/null; then
  labelled_input "$(mb 60)"
  bytes=$(stat -c %s "$input")
  compare "penwell ($bytes bytes)" "bash $here/penwell-run.sh $input $bytes $out" \
    "multilog s16777215" "rm -rf $out.d; multilog s16777215 $out.d < $input" "$bytes"
fi
bash "$here/penwell-run.sh" "$input" "$bytes" "$out" "$DATA/hwm"
echo "penwell peak resident memory: $(cat "$DATA/hwm") kB"
rm -rf "$out" "$out.d"
