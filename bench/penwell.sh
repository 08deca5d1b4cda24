# penwell against multilog, a dd loop of the same 4 KiB design, and cat >>, on 150 MB.
shared_input
# The output goes to memory where it can, so that disk write-back does not swamp the figures.
out_dir=$DATA; [ -d /dev/shm ] && [ -w /dev/shm ] && out_dir=/dev/shm
out=$out_dir/logtools-bench.out
here=$(dirname "${BASH_SOURCE[0]}")
[ -p "$DATA/pause" ] || mkfifo "$DATA/pause"
export DATA

header "penwell: appending $bytes bytes to a file in $out_dir" "x dd"
dd_t=$(best_seconds "rm -f $out; dd bs=4096 oflag=append conv=notrunc,fsync of=$out < $input")
pw_t=$(best_seconds "bash $here/penwell-run.sh $input $bytes $out")
ml_t=$(best_seconds "rm -rf $out.d; multilog s16777215 $out.d < $input")
cat_t=$(best_seconds "rm -f $out; cat $input >> $out")
row "penwell" "$pw_t" "$bytes" "$lines" "$dd_t"
row "dd bs=4096 oflag=append fsync" "$dd_t" "$bytes" "$lines" "$dd_t"
row "multilog s16777215" "$ml_t" "$bytes" "$lines" "$dd_t"
row "cat >> file" "$cat_t" "$bytes" "$lines" "$dd_t"
awk -v p="$pw_t" -v m="$ml_t" 'BEGIN { if (p != "fail" && m != "fail") printf "penwell is %.1f times multilog\n", m / p }'
bash "$here/penwell-run.sh" "$input" "$bytes" "$out" "$DATA/hwm"
echo "penwell peak resident memory: $(cat "$DATA/hwm") kB"
rm -rf "$out" "$out.d"
