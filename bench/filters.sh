# shellcheck shell=bash   # sourced by bench/run.sh
# The two timestamp filters against cat, from a pipe to a pipe, on 1,000 MB of lines of 106
# bytes; stampdec against tai64nlocal, eight times slower, on 100 MB.
labelled_input "$(mb 1000)"
log=$input
decimal=$DATA/decimal-$(stat -c %s "$log").log
[ -s "$decimal" ] || stampdec < "$log" > "$decimal"

header "stampdec and decstamp: $(stat -c %s "$log") bytes, pipe to pipe"
compare "stampdec" "cat $log | stampdec | cat > /dev/null" \
  "cat" "cat $log | cat | cat > /dev/null" "$(stat -c %s "$log")"
compare "decstamp" "cat $decimal | decstamp | cat > /dev/null" \
  "cat" "cat $decimal | cat | cat > /dev/null" "$(stat -c %s "$decimal")"
if command -v tai64nlocal > /dev/null; then
  labelled_input "$(mb 100)"
  compare "stampdec ($(stat -c %s "$input") bytes)" "cat $input | stampdec | cat > /dev/null" \
    "TZ=UTC tai64nlocal" "cat $input | TZ=UTC tai64nlocal | cat > /dev/null" \
    "$(stat -c %s "$input")"
fi
