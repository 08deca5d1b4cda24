#!/usr/bin/env bats
# What another local user can make a root fanrelay do: run a script of theirs as root. A
# served directory, a logger directory, a run or a finish that another user may change is
# refused; root's own paths, and fanrelay's own user's, with the usual modes are served as
# before. The other user is uid 65534, made with setpriv.

load fanrelay

# feed TEXT: a line into fanrelay's input.
feed() { printf '%s\n' "$1" >&5; }

# marked NAME: a logger that notes in NAME/ran that it ran, then appends its input.
marked() { logger "$1" "touch ran
$APPEND"; }

# trust NAME: work/NAME, its run and its finish made root's again, 0755 (through links).
trust() {
  local p
  for p in "work/$1/" "work/$1/run" "work/$1/finish"; do
    [ -e "$p" ] || continue
    chown 0:0 "$p"
    chmod 0755 "$p"
  done
}

# refusal_rows: the set-up of logger x (made root's, 0755, beside the trusted logger a) |
# what is refused: its "directory", "run" or "finish" (which only s6 and runit run; the
# others serve it), or nothing ("-").
# work/.theirs/ (hidden: no logger) holds the other user's own paths.
refusal_rows() {
  cat <<'ROWS'
chown 65534:65534 work/x|directory
chown -R 65534:65534 work/x|directory
chmod 0777 work/x|directory
chmod 1777 work/x|directory
chgrp 65534 work/x; chmod 0775 work/x|directory
mv work/x work/.theirs/x; chown 65534:65534 work/.theirs/x; ln -s .theirs/x work/x|directory
chmod 0777 work/x/run|run
chown 65534:65534 work/x/run|run
chgrp 65534 work/x/run; chmod 0775 work/x/run|run
mv work/x/run work/.theirs/run; chown 65534 work/.theirs/run; ln -s ../.theirs/run work/x/run|run
printf '#!/bin/sh\nexit 0\n' > work/x/finish; chmod 0777 work/x/finish|finish
printf '#!/bin/sh\nexit 0\n' > work/x/finish; chown 65534 work/x/finish; chmod 0755 work/x/finish|finish
chmod 0775 work/x|-
chmod 0775 work/x/run|-
chmod 0700 work/x; chmod 0700 work/x/run|-
printf '#!/bin/sh\nexit 0\n' > work/x/finish; chmod 0775 work/x/finish|-
mkdir work/x/main; chown 65534:65534 work/x/main|-
ROWS
}

# refusals [WORD]: each row of refusal_rows (or those with WORD) under the chosen supervisor
# (started: the test of whether it runs a logger's service). A refused logger is said once, holds nothing back (a receives
# every line) and its run never runs; once put right, the next scan starts it. A later scan
# in between, shown done by the logger c that it starts, says nothing more.
refusals() {
  local setup part n=0
  while IFS='|' read -r setup part; do
    n=$((n + 1))
    rm -rf work in err && mkdir -p work/.theirs
    logger a
    marked x
    eval "$setup" || { echo "row $n: $setup: failed"; return 1; }
    if [ "$part" = finish ] && [ "$FANRELAY_SUPERVISOR" != s6 ] && [ "$FANRELAY_SUPERVISOR" != runit ]; then
      part=-
    fi
    start
    feed one
    wait_for holds a 4
    if [ "$part" = - ]; then
      wait_for holds x 4 || { echo "row $n: $setup: not served"; cat err; return 1; }
    else
      wait_for grep -q "whose $part another user" err || { echo "row $n: $setup"; cat err; return 1; }
      logger c
      kill -ALRM "$pid"
      wait_for "$started" c
      feed two
      wait_for holds a 8
      [ ! -e work/x/ran ] || { echo "row $n: $setup: x ran"; return 1; }
      [ ! -s work/x/received ] || { echo "row $n: $setup: x received"; return 1; }
      trust x
      kill -ALRM "$pid"
      wait_for test -e work/x/ran
      feed three
      wait_for holds x 6 || { echo "row $n: $setup: not served once put right"; cat err; return 1; }
    fi
    finish
    local want=''
    [ "$part" = - ] || want="fanrelay: Error: Not starting a logger whose $part another user may change: x"
    [ "$(errors)" = "$want" ] || { echo "row $n: $setup:"; cat err; return 1; }
    nothing_left
  done < <(refusal_rows | grep -e "${1:-}")
}

# up_in NAME: under the real suite, its supervisor runs NAME's service.
up_in() { up "work/$1"; }

@test "builtin: a logger directory, or a run, that another user may change is not started" {
  need_other_user
  no_suite touch
  started=served
  refusals
}

@test "daemontools: a logger directory, or a run, that another user may change is not started" {
  need_other_user
  need_toolkit
  export FANRELAY_SUPERVISOR=daemontools
  started=up_in
  refusals
}

# Under s6 and runit, which run a finish, the rows of a finish alone: the rest is the same
# as under daemontools.
@test "s6: a finish that another user may change is not started" {
  need_other_user
  need_suite s6
  started=up_in
  refusals finish
}

@test "runit: a finish that another user may change is not started" {
  need_other_user
  need_suite runit
  started=up_in
  refusals finish
}

@test "builtin: a run that another user may change is not run again at the logger's restart" {
  need_other_user
  no_suite touch
  marked x
  start
  feed one
  wait_for holds x 4
  # Made another's while it runs: fanrelay does not look again while the logger runs, but
  # its supervisor does before each run. The refused run is a run that failed: said once,
  # tried every second (at least three times here), and run once it is put right.
  local victim
  victim=$(run_in x)
  chmod 0777 work/x/run
  rm work/x/ran
  kill -KILL "$victim"
  wait_for grep -q 'whose run another user' err
  pause 3.5
  [ ! -e work/x/ran ]
  chmod 0755 work/x/run
  wait_for test -e work/x/ran
  feed two
  wait_for holds x 8
  finish
  [ "$(errors)" = 'fanrelay: Error: Not starting a logger whose run another user may change: x' ] ||
    { cat err; return 1; }
  nothing_left
}

# served_rows: the served directory work/ | fanrelay's argument ("-": none, it is started in
# work/) | the directory as the line names it ("-": served).
served_rows() {
  cat <<'ROWS'
chmod 0777 work|-|.
chmod 0777 work|work|work
chmod 0777 work|./work/|./work/
chmod 1777 work|-|.
chown 65534 work|-|.
chgrp 65534 work; chmod 0775 work|-|.
mv work real; chmod 0777 real; ln -s real work|work|work
chmod 0775 work|-|-
chmod 0755 work; chgrp 65534 work|-|-
ROWS
}

@test "a served directory that another user may change, at the start: status 1, nothing read, no logger" {
  need_other_user
  local setup arg dir n=0
  while IFS='|' read -r setup arg dir; do
    n=$((n + 1))
    rm -rf work real in input err && mkdir work
    marked a
    eval "$setup" || { echo "row $n: $setup: failed"; return 1; }
    local status=0
    if [ "$dir" = - ]; then
      # Served: it reads the line and, at the end of its input, stops.
      echo one > input
      (cd work && exec timeout 30 "$BIN/fanrelay" < ../input 2> ../err) || status=$?
      [ "$status" -eq 0 ] || { echo "row $n: $setup: status $status, $(cat err)"; return 1; }
      [ "$(cat work/a/received)" = one ] && [ ! -s err ] || { echo "row $n: $setup: $(cat err)"; return 1; }
      continue
    fi
    mkfifo in
    exec 5<> in
    feed one
    if [ "$arg" = - ]; then
      (cd work && exec timeout 30 "$BIN/fanrelay" < ../in 2> ../err) || status=$?
    else
      timeout 30 "$BIN/fanrelay" "$arg" < in 2> err || status=$?
    fi
    [ "$status" -eq 1 ] || { echo "row $n: $setup: status $status"; return 1; }
    [ "$(cat err)" = "fanrelay: Error: Another user may change the directory $dir" ] ||
      { echo "row $n: $setup: $(cat err)"; return 1; }
    # The line waits in the pipe for the next fanrelay; no logger has run.
    ! fifo_empty in || { echo "row $n: $setup: the input was read"; return 1; }
    [ ! -e work/a/ran ] && [ ! -e work/a/supervise ] || { echo "row $n: $setup: a started"; return 1; }
    exec 5>&-
  done < <(served_rows)
}

@test "a served directory that becomes another's: no new logger, said once a minute; the others go on" {
  need_other_user
  logger a
  start
  feed one
  wait_for holds a 4
  chmod 0777 work
  other mkdir work/evil
  printf '#!/bin/sh\ntouch ran\nexec cat > received\n' | other tee work/evil/run > /dev/null
  other chmod 0755 work/evil/run
  mkdir work/b
  cp work/a/run work/b/run
  kill -ALRM "$pid"
  wait_for grep -q 'Another user may change the directory' err
  # A second scan, with a status report asked for after it: a still gets the input, and
  # nothing more is said.
  kill -ALRM "$pid"
  feed two
  wait_for holds a 8
  status
  [ ! -e work/evil/ran ] && [ ! -e work/b/received ] || { ls -la work/*; return 1; }
  # Put right (and the other user's directory gone): b is started at the next scan.
  rm -rf work/evil
  chmod 0755 work
  kill -ALRM "$pid"
  wait_for test -e work/b/supervise
  feed three
  wait_for holds b 6
  finish
  [ "$(errors | grep -v '^fanrelay: status: ')" = 'fanrelay: Error: Another user may change the directory .' ] ||
    { cat err; return 1; }
  [ "$(cat work/a/received)" = "$(printf 'one\ntwo\nthree')" ]
  nothing_left
}

@test "fanrelay run as another user: its own served directory, loggers and runs are served" {
  need_other_user
  # Under the built-in supervisor and the real daemontools: every path is the user's own,
  # and the group-writable ones are of its own group.
  local suite
  for suite in builtin daemontools; do
    rm -rf work in err && mkdir work
    if [ "$suite" = builtin ]; then
      no_suite touch
    else
      [ -x /usr/bin/supervise ] || { echo "# daemontools is not installed: left out" >&3; continue; }
      PATH=${PATH#"$TESTS/bin:"}
      export FANRELAY_SUPERVISOR=daemontools
      START_ENV=''
    fi
    marked a
    marked b
    chmod 0775 work/b work/b/run
    chown -R 65534:65534 work
    START_WITH="setpriv --reuid $OTHER_ID --regid $OTHER_ID --clear-groups" start
    feed one
    wait_for holds a 4
    wait_for holds b 4
    finish
    [ -z "$(errors)" ] || { echo "$suite:"; cat err; return 1; }
    [ "$(stat -c %u work/a/received)" = "$OTHER_ID" ]
    nothing_left
  done
}

# status_written: theirs/status is a regular file with fanrelay's counts.
status_written() { [ -f theirs/status ] && [ ! -L theirs/status ] && grep -q 'loggers=1' theirs/status; }

@test "the status file in a directory another user may change: a link or a FIFO there is replaced, root's file untouched" {
  need_other_user
  # What the other user puts in their directory, where FANRELAY_STATUS names "status". The
  # hard links are made by root, as the other user could where fs.protected_hardlinks is off
  # (that setting is the whole machine's, and other tests run beside this one).
  local setup n=0
  while IFS='|' read -r setup; do
    n=$((n + 1))
    rm -rf work theirs in err && mkdir work theirs
    chown 65534:65534 theirs
    echo "root's own" > victim
    logger a
    eval "$setup" || { echo "row $n: $setup: failed"; return 1; }
    START_ENV="FANRELAY_STATUS=$BATS_TEST_TMPDIR/theirs/status" start
    feed one
    wait_for holds a 4
    wait_for status_written
    finish
    [ "$(cat victim)" = "root's own" ] || { echo "row $n: $setup: victim: $(cat victim)"; return 1; }
    [ -f theirs/status ] && [ ! -L theirs/status ] && [ "$(stat -c %h theirs/status)" = 1 ] ||
      { echo "row $n: $setup"; ls -la theirs; return 1; }
    [ ! -e theirs/.status.tmp ] && [ ! -L theirs/.status.tmp ] || { echo "row $n: $setup"; ls -la theirs; return 1; }
    [ -z "$(errors)" ] || { echo "row $n: $setup"; cat err; return 1; }
    nothing_left
  done <<'ROWS'
other ln -s ../victim theirs/status
other ln -s ../victim theirs/.status.tmp
other mkfifo theirs/.status.tmp
other mkfifo theirs/status
ln victim theirs/status
ln victim theirs/.status.tmp
ROWS
}
