# Shared by penwell's bats files: each test runs in its own directory, starts penwell in the
# background and stops it with a signal (penwell does not end at the end of its input).

load helpers

setup() {
  cd "$BATS_TEST_TMPDIR"
}

teardown() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  [ -n "${job:-}" ] && kill -9 "$job" 2> /dev/null
  [ -n "${reader:-}" ] && kill -9 "$reader" 2> /dev/null
  [ -n "${stream:-}" ] && kill -9 "$stream" 2> /dev/null
  [ -n "${mnt:-}" ] && umount "$mnt" 2> /dev/null
  [ -n "${service_stop:-}" ] && touch "$service_stop"
  return 0
}

# start_penwell ARGS...: runs penwell in the background with its input from the FIFO "in"
# (held open on descriptor 5) and its standard error in "err".
start_penwell() {
  mkfifo in
  penwell "$@" < in 2> err &
  pid=$! job=$!
  exec 5> in
}

# gone PID: true when the process has ended (or is a zombie waiting to be reaped).
gone() {
  local stat
  stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# stop_with SIGNAL: sends the signal to penwell and checks that it exits with status 0 at once
# (within five seconds: a retry pause would take a minute).
stop_with() {
  kill -"$1" "$pid"
  wait_for gone "$pid" || return 1
  local status=0
  wait "$job" || status=$?
  pid='' job=''
  [ "$status" -eq 0 ]
}

# traced_pid: sets pid to the penwell that strace (job) started, once it runs (strace's
# other children are short-lived probes of its own).
traced_pid() {
  local child
  local children=''
  read -r -a children < "/proc/$job/task/$job/children" 2> /dev/null || true
  for child in "${children[@]}"; do
    if [ "$(readlink "/proc/$child/exe")" = "$(readlink -f "$BIN/penwell")" ]; then
      pid=$child
      return 0
    fi
  done
  return 1
}
