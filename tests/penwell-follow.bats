#!/usr/bin/env bats
# Black-box tests of penwell following its file's name: while input comes, a look a second at
# where the name leads, and a reopen when it leads to another file or to none.

load penwell

# start_stream [GAP]: penwell's input, written to descriptor 5: the lines "line 1", "line 2",
# ..., one every GAP seconds (0.01 by default), until the file "stop" appears; then the number
# of lines sent goes into "sent". A count of lines is so a lower bound on the time gone by.
start_stream() {
  local gap=${1:-0.01}
  (
    i=0
    while [ ! -e stop ]; do
      i=$((i + 1))
      echo "line $i" >&5
      pause "$gap"
    done
    echo "$i" > sent
  ) &
  stream=$!
}

# end_stream: stops the lines and writes every line sent into "input".
end_stream() {
  touch stop
  wait "$stream"
  stream=''
  seq -f 'line %g' 1 "$(cat sent)" > input
}

# lines_past N FILE...: the files together hold more than N lines.
lines_past() {
  local n=$1
  shift
  [ "$(cat "$@" 2> /dev/null | wc -l)" -gt "$n" ]
}

# holds_input FILE...: the files, one after the other, hold exactly the input.
holds_input() { cat "$@" 2> /dev/null | cmp -s input -; }

# start_row N SET-UP PATH: for row N of a table, a directory of its own where the set-up runs,
# then penwell on PATH with the lines streaming into it.
start_row() {
  mkdir "$BATS_TEST_TMPDIR/$1"
  cd "$BATS_TEST_TMPDIR/$1"
  eval "$2"
  start_penwell "$3"
  start_stream
}

# end_row FILE...: stops the lines, waits until the files hold them all, and stops penwell.
end_row() {
  end_stream
  wait_for holds_input "$@" || { wc -c "$@"; return 1; }
  stop_with TERM
  exec 5>&-
}

@test "the name moved or repointed: later input goes to the new file; a FIFO's name is not followed" {
  # penwell's path | set-up before penwell starts | the change, made while the lines stream |
  # the files that hold the input, in order.
  # After the change come 150 more lines (1.5 seconds at least), and the last file has lines:
  # the name has been looked at and followed. A FIFO's name is not looked at: a reopen would
  # hang in the open of the new FIFO, which has no reader, and got would stop growing.
  local path setup change files f at first n=0
  while IFS='|' read -r path setup change files; do
    read -r -a f <<< "$files"
    start_row $((n += 1)) "$setup" "$path"
    first=$path   # where the first lines are found: the FIFO's reader's file, for a FIFO
    if [ -p "$path" ]; then first=${f[0]}; fi
    wait_for lines_past 20 "$first"
    eval "$change"
    at=$(cat "${f[@]}" 2> /dev/null | wc -l)
    wait_for lines_past $((at + 150)) "${f[@]}"
    wait_for test -s "${f[-1]}"
    end_row "${f[@]}" || { echo "after $change"; return 1; }
    [ ! -s err ] || { echo "$change: $(cat err)"; return 1; }
  done <<'ROWS'
log|:|mv log log.1|log.1 log
log|: > a; ln -s a log|: > b; ln -sfn b log|a b
out|mkfifo out; cat out > got & reader=$!|mv out out.1; mkfifo out|got
ROWS
}

@test "the file removed: a new file under the name holds the end of the input" {
  start_penwell log
  start_stream
  wait_for lines_past 20 log
  rm log
  wait_for test -s log
  end_stream
  wait_for grep -qx "line $(cat sent)" log
  stop_with TERM
  tail -n "$(wc -l < log)" input | cmp - log
  [ ! -s err ]
}

@test "a look that fails, or a name that leads to a directory: the old file is written on" {
  # penwell's path | set-up | the change, made while the lines stream | the file that gets
  # every line after it | how the change is undone | the files that hold the input at the end,
  # in order | penwell's standard error ("-": nothing).
  # A directory of the path become a file makes the look fail with ENOTDIR: nothing to say,
  # and once the directory is back it leads to the open file again. A name that leads to a
  # directory makes the open fail: one warning, however many looks follow in the 2.5 seconds
  # (250 lines) after the change, and once the directory is gone the name is opened anew.
  local path setup change old undo files want f at n=0
  while IFS='|' read -r path setup change old undo files want; do
    read -r -a f <<< "$files"
    start_row $((n += 1)) "$setup" "$path"
    wait_for lines_past 20 "$path"
    eval "$change"
    at=$(wc -l < "$old")
    wait_for lines_past $((at + 250)) "$old"
    eval "$undo"
    wait_for test -f "${f[-1]}"
    wait_for test -s "${f[-1]}"
    end_row "${f[@]}" || { echo "after $change"; return 1; }
    if [ "$want" = - ]; then : > want; else printf 'inkmark: warning: %s\n' "$want" > want; fi
    cmp want err || { echo "$change: $(cat err)"; return 1; }
  done <<'ROWS'
dir/log|mkdir dir|mv dir dir.1; : > dir|dir.1/log|rm dir; mv dir.1 dir|dir/log|-
log|:|mv log log.1; mkdir log|log.1|rmdir log|log.1 log|Error opening the output file anew, writing on to the old one: Is a directory
ROWS
}

@test "logrotate in create mode, no postrotate script: five rotations while lines stream" {
  command -v logrotate > /dev/null || skip "logrotate is not installed (Debian package logrotate)"
  # Six files kept, so that none of the five is dropped. Each rotation waits until penwell has
  # followed the last one: the new file has lines.
  cat > rotate.conf <<EOF
$PWD/log {
    rotate 6
    create
    nocompress
}
EOF
  start_penwell log
  start_stream
  local r
  for r in 1 2 3 4 5; do
    wait_for lines_past 20 log
    logrotate -f -s state rotate.conf
  done
  wait_for test -s log
  end_row log.5 log.4 log.3 log.2 log.1 log
  for r in 1 2 3 4 5; do [ -s "log.$r" ]; done
  [ ! -e log.6 ]
  [ ! -s err ]
}

# looks: the time of each look at the name in the trace: a stat of the path itself (the
# fstat of each open names a descriptor).
looks() { grep -F "\"$PWD/log\"" trace | cut -d ' ' -f 1; }
looks_past() { [ "$(looks | wc -l)" -gt "$1" ]; }

@test "looks at the name (strace): about one a second while input comes, none while none comes" {
  need_strace
  # Lines come a thousand a second at most, hundreds of blocks between two looks. Looks are
  # at least a second apart (0.8 here: strace may note a time late); after two seconds without
  # input, the next block brings one look, the first since the input stopped.
  mkfifo in
  strace -qq -ttt -o trace -e trace=%%stat -P "$PWD/log" penwell "$PWD/log" < in 2> err &
  job=$!
  exec 5<> in
  wait_for traced_pid
  start_stream 0.001
  wait_for looks_past 4
  end_stream
  wait_for holds_input log
  local before
  before=$(looks | wc -l)
  pause 2
  echo more >&5
  wait_for grep -qx more log
  stop_with TERM
  [ "$(looks | wc -l)" -eq $((before + 1)) ]
  looks | awk 'NR > 1 && $1 - last < 0.8 { print "looks at " last " and " $1; bad = 1 }
               { last = $1 } END { exit bad }'
  [ ! -s err ]
}
