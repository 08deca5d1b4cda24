# twinfeed against tee with a process substitution, on 600 MB.
labelled_input "$(mb 600)"

header "twinfeed: $(stat -c %s "$input") bytes to standard output and to a program"
compare "twinfeed sh -c 'cat >/dev/null'" "twinfeed sh -c 'cat > /dev/null' < $input > /dev/null" \
  "tee >(cat >/dev/null)" "tee >(cat > /dev/null) < $input > /dev/null" "$(stat -c %s "$input")"
