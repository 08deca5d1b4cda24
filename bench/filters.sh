# The two timestamp filters against cat, from a pipe to a pipe, on 2,000,000 lines of 100 bytes.
log=$DATA/labelled.log
labelled_log "$log" 2000000
stampdec < "$log" > "$DATA/decimal.log"
bytes=$(stat -c %s "$log")
lines=2000000

header "stampdec and decstamp: $lines lines, $bytes bytes, pipe to pipe" "x cat"
cat_t=$(best_seconds "cat $log | cat | cat > /dev/null")
row "cat" "$cat_t" "$bytes" "$lines" "$cat_t"
row "stampdec" "$(best_seconds "cat $log | stampdec | cat > /dev/null")" "$bytes" "$lines" "$cat_t"
row "decstamp" "$(best_seconds "cat $DATA/decimal.log | decstamp | cat > /dev/null")" \
  "$(stat -c %s "$DATA/decimal.log")" "$lines" "$cat_t"
if command -v tai64nlocal > /dev/null; then
  row "TZ=UTC tai64nlocal" "$(best_seconds "cat $log | TZ=UTC tai64nlocal | cat > /dev/null")" \
    "$bytes" "$lines" "$cat_t"
fi
