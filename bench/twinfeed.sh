# twinfeed against tee with a process substitution, on the same 150 MB.
shared_input

header "twinfeed: $bytes bytes to standard output and to a program" "x tee"
tee_t=$(best_seconds "tee >(cat > /dev/null) < $input > /dev/null")
row "tee >(cat >/dev/null)" "$tee_t" "$bytes" "$lines" "$tee_t"
row "twinfeed sh -c 'cat >/dev/null'" \
  "$(best_seconds "twinfeed sh -c \"cat > /dev/null\" < $input > /dev/null")" "$bytes" "$lines" "$tee_t"
