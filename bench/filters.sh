# shellcheck shell=bash   # sourced by bench/run.sh
# The two timestamp filters against cat, from a pipe to a pipe, on 1,000 MB of lines of 106
# bytes, and stampdec --local against plain stampdec and cat on the same; stampdec and
# stampdec --local against tai64nlocal, several times slower, on 100 MB. The local time is
# taken in a zone with daylight saving time where the system has its data.
labelled_input "$(mb 1000)"
log=$input
decimal=$DATA/decimal-$(stat -c %s "$log").log
[ -s "$decimal" ] || stampdec < "$log" > "$decimal"
zone=UTC0
[ -f "${TZDIR:-/usr/share/zoneinfo}/Europe/Berlin" ] && zone=Europe/Berlin

header "stampdec and decstamp: $(stat -c %s "$log") bytes, pipe to pipe; TZ=$zone"
compare "stampdec" "cat $log | stampdec | cat > /dev/null" \
  "cat" "cat $log | cat | cat > /dev/null" "$(stat -c %s "$log")"
compare "decstamp" "cat $decimal | decstamp | cat > /dev/null" \
  "cat" "cat $decimal | cat | cat > /dev/null" "$(stat -c %s "$decimal")"
compare "stampdec --local" "cat $log | TZ=$zone stampdec --local | cat > /dev/null" \
  "stampdec" "cat $log | stampdec | cat > /dev/null" "$(stat -c %s "$log")"
compare "stampdec --local" "cat $log | TZ=$zone stampdec --local | cat > /dev/null" \
  "cat" "cat $log | cat | cat > /dev/null" "$(stat -c %s "$log")"
if command -v tai64nlocal > /dev/null; then
  labelled_input "$(mb 100)"
  compare "stampdec ($(stat -c %s "$input") bytes)" "cat $input | stampdec | cat > /dev/null" \
    "TZ=UTC tai64nlocal" "cat $input | TZ=UTC tai64nlocal | cat > /dev/null" \
    "$(stat -c %s "$input")"
  compare "stampdec --local ($(stat -c %s "$input") B)" \
    "cat $input | TZ=$zone stampdec --local | cat > /dev/null" \
    "tai64nlocal" "cat $input | TZ=$zone tai64nlocal | cat > /dev/null" \
    "$(stat -c %s "$input")"
fi
