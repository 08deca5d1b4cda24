# shellcheck shell=bash   # sourced by bench/run.sh
# twinfeed against tee with a process substitution, on 600 MB; then its peak memory, which its
# program reads once the input has ended (its parent is the tool).
labelled_input "$(mb 600)"

header "twinfeed: $(stat -c %s "$input") bytes to standard output and to a program"
compare "twinfeed sh -c 'cat >/dev/null'" "twinfeed sh -c 'cat > /dev/null' < $input > /dev/null" \
  "tee >(cat >/dev/null)" "tee >(cat > /dev/null) < $input > /dev/null" "$(stat -c %s "$input")"
hwm=$(twinfeed sh -c 'cat > /dev/null; awk "/^VmHWM/ { print \$2 }" /proc/$PPID/status' \
  < "$input" 2>&1 > /dev/null)
echo "twinfeed peak resident memory: $hwm kB"
