#!/usr/bin/env bats
# fanrelay's stop of its loggers: svc and supervise and every way they can end, the bounds on
# each wait, and what a supervise child inherits.

load fanrelay

@test "the stop table: every outcome of svc and supervise" {
  mkdir nosvc nosupervise
  ln -s "$TESTS/bin/supervise" nosvc/supervise
  ln -s "$TESTS/bin/svc" nosupervise/svc
  # environment | expected error lines at the stop of one logger
  while IFS='|' read -r env want; do
    rm -rf work in svc.log && mkdir work
    logger a
    START_ENV=$env start
    printf 'x\n' >&5
    [ "$env" = PATH=../nosvc ] || wait_for holds a 2   # the supervise listens by now
    finish
    [ "$(grep "^fanrelay" err)" = "$(printf '%b' "$want")" ] || { echo "$env: $(cat err)"; return 1; }
    nothing_left   # also where svc could not stop it
  done <<'ROWS'
SUPERVISE_STATUS=0|
SVC_STATUS=1|fanrelay: Error: svc failed
SVC_SIGNAL=KILL|fanrelay: Error: svc crashed
SUPERVISE_STATUS=2|fanrelay: Error: supervise failed
SUPERVISE_SIGNAL=KILL|fanrelay: Error: supervise crashed
PATH=../nosvc|fanrelay: Error: exec of svc failed\nfanrelay: Error: svc failed
ROWS

  # Without supervise, the child's exit may be collected by the first scan already, and the
  # directory then gets a new try at the next: one or two failed starts, and "supervise
  # failed" at the stop when a record is left.
  rm -rf work in && mkdir work
  logger a
  START_ENV=PATH=../nosupervise start
  printf 'x\n' >&5
  finish
  grep '^fanrelay' err | sort -u > got
  grep -qx 'fanrelay: Error: Could not exec supervise' got
  run ! grep -v -x -e 'fanrelay: Error: Could not exec supervise' -e 'fanrelay: Error: supervise failed' got
}

@test "a supervise child: descriptor 0 is its pipe; it holds no other pipe of fanrelay's, not even its own write end" {
  logger a
  logger b
  mkdir fds
  export SUPERVISE_FDS=$BATS_TEST_TMPDIR/fds
  start
  wait_for test -s fds/a
  wait_for test -s fds/b
  # fanrelay's own pipes: the self-pipe and the write end of every logger's, not those it
  # inherited from bats.
  find "/proc/$$/fd" -mindepth 1 -printf '%l\n' | sort -u > inherited
  find "/proc/$pid/fd" -mindepth 1 -printf '%l\n' | grep '^pipe:' | sort -u | comm -23 - inherited > fanrelay-pipes
  finish
  for d in a b; do
    pipe0=$(awk '$1 == 0 { print $2 }' fds/$d)
    [[ "$pipe0" == pipe:* ]]
    # Of fanrelay's pipes it holds its own alone, and that once: as its descriptor 0.
    [ "$(awk '{ print $2 }' fds/$d | grep -c -x -F -f fanrelay-pipes)" -eq 1 ]
    [ "$(grep -c -F "$pipe0" fds/a fds/b | awk -F: '{ n += $2 } END { print n }')" -eq 1 ]
    grep -qx "1 $BATS_TEST_TMPDIR/out" fds/$d
    grep -qx "2 $BATS_TEST_TMPDIR/err" fds/$d
  done
}

@test "stops that cannot reach their logger end it directly" {
  # A directory removed after the last rescan: svc cannot reach it.
  logger a
  logger gone
  start
  printf 'x\n' >&5
  wait_for holds gone 2
  rm -rf work/gone
  finish
  [ "$(errors)" = 'fanrelay: Error: Cannot reach directory, ending reader gone' ]
  [ "$(cat work/a/received)" = x ]
  nothing_left
}

# pipe_holds NAME BYTES: the pipe that feeds NAME's logger holds BYTES, seen through its
# supervise.
pipe_holds() {
  perl -e 'open(my $f, "<", "/proc/$ARGV[0]/fd/0") or die "$!\n";
           ioctl($f, 0x541B, my $n = pack("i", 0)) or die "FIONREAD: $!\n";   # FIONREAD
           exit(unpack("i", $n) == $ARGV[1] ? 0 : 1)' "$(cat "work/$1/supervise/pid")" "$2"
}

@test "the wait before the stop names only the loggers it waited for, not one whose supervise has gone (fast clock)" {
  fast_clock
  logger deaf 'exec sleep 1000'
  logger orphan 'exec sleep 1000'
  start
  for d in deaf orphan; do wait_for running "$d"; done
  printf 'x\n' >&5
  for d in deaf orphan; do wait_for pipe_holds "$d" 2; done
  # Its logger lives on and holds its pipe, but nothing will read it: not waited for.
  local supervise
  supervise=$(cat work/orphan/supervise/pid)
  kill -9 "$supervise"
  wait_for ended "$supervise"
  finish
  # The supervise killed -9 is judged at the stop, as ever.
  [ "$(errors)" = "$(printf '%s\n' 'fanrelay: Error: Giving up on stalled reader deaf' \
      'fanrelay: Error: supervise crashed')" ] || { cat err; return 1; }
  nothing_left
}

@test "a supervise that svc does not reach is asked again, then ended (fast clock)" {
  fast_clock
  deaf_stop   # and in real time in the long suite
}

@test "a supervise that svc has reached is not asked again, however long its logger takes" {
  one_request
  [ "$(cat svc.log)" = slow ]
}

@test "hostile starts: closed descriptors, ignored signals" {
  # how fanrelay is started | what its supervise children must have ignored (SigIgn mask)
  seq 1 20000 > input
  while IFS='|' read -r how ignored; do
    rm -rf work && mkdir work
    # Which of INT (2), QUIT (4) and USR2 (2048) a's supervise has ignored.
    logger a 'echo $((0x$(awk "/^SigIgn/ { print \$2 }" /proc/$PPID/status) & 2054)) > ignored
'"$APPEND"
    logger b
    timeout 60 bash -c "cd work && $how" < input > out 2> err
    [ "$(cat work/a/received)" = "$(cat input)" ] || { echo "$how: $(cat err)"; false; }
    cmp input work/b/received
    [ ! -s err ] || { echo "$how: $(cat err)"; false; }
    [ ! -s out ]
    [ "$(cat work/a/ignored)" = "$ignored" ] || { echo "$how: ignored $(cat work/a/ignored)"; false; }
    nothing_left
  done <<'ROWS'
"$BIN/fanrelay"|0
"$BIN/fanrelay" >&- 2>&-|0
perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die' "$BIN/fanrelay"|0
trap '' INT QUIT; exec "$BIN/fanrelay"|6
trap '' USR2; exec "$BIN/fanrelay"|2048
ROWS
  # Without standard input there is nothing to read: every logger is started and stopped.
  rm -rf work svc.log && mkdir work
  logger a
  (cd work && exec timeout 60 "$BIN/fanrelay" <&- > ../out 2> ../err)
  [ ! -s work/a/received ]
  # (svc may warn that it came before the supervise listened: fanrelay then asks again.)
  [ -z "$(errors)" ] || { cat err; return 1; }
  [ "$(sort -u svc.log)" = a ]
  nothing_left
}

@test "a stop command that hangs for one logger is killed at its deadline, and that logger ended" {
  for d in a b c; do logger $d; done
  hang_stop_command svc "$TESTS/bin/svc" b
  start
  printf 'x\n' >&5
  for d in a b c; do wait_for holds $d 2; done
  finish
  hung_stops_ended svc b
  for d in a b c; do [ "$(cat work/$d/received)" = x ]; done
  [ "$(sort svc.log)" = "$(printf 'a\nc')" ]   # the others stopped by svc as ever
  nothing_left
}

@test "stop commands that all hang: sixteen run at once, and the stop ends within one deadline" {
  for i in $(seq 16); do logger "l$i"; done
  hang_stop_command svc "$TESTS/bin/svc" all 16
  start
  printf 'x\n' >&5
  for i in $(seq 16); do wait_for holds "l$i" 2; done
  local began=$SECONDS
  finish 60   # one after another, they would take 80 s
  echo "# sixteen hung stop commands: the stop took $((SECONDS - began)) s" >&3
  hung_stops_ended svc $(seq -f 'l%g' 16)
  [ "$(wc -l < hung)" -eq 16 ]   # each only once all sixteen ran at once
  nothing_left
}

# is_fanrelay PID: the process runs fanrelay by now.
is_fanrelay() { [ "$(readlink "/proc/$1/exe")" = "$(readlink -f "$BIN/fanrelay")" ]; }

@test "hostile starts: every signal blocked; those fanrelay acts on are let through, not for its children" {
  # A parent may start fanrelay with every signal blocked: a mask is inherited across exec.
  # The signal sent | what it must do: stop fanrelay (with no logger: exit 0 at once), write
  # a status report, or start the logger of a directory made after the start. A supervise gets the mask that
  # fanrelay was started with, as it gets its dispositions: the one here notes it, then runs
  # the stand-in (whose shell clears its mask, as the toolkit's supervise would not).
  { echo '#!/bin/bash'; printf 'exec'; printf ' %q' "${blocking[@]}"; echo ' "$@"'; } > blocking
  mkdir wrap
  cat > wrap/supervise <<WRAP
#!/usr/bin/perl
open(my \$status, "<", "/proc/self/status") or die "status: \$!\\n";
open(my \$note, ">", "$BATS_TEST_TMPDIR/mask") or die "mask: \$!\\n";
print \$note grep(/^SigBlk/, <\$status>);
close \$note;
exec "$TESTS/bin/supervise", @ARGV or die "exec: \$!\\n";
WRAP
  chmod +x blocking wrap/supervise
  ./blocking grep SigBlk /proc/self/status > blocked
  local sig does
  while IFS='|' read -r sig does; do
    rm -rf work in mask && mkdir work
    START_WITH=../blocking START_ENV="PATH=$PWD/wrap:$PATH" start
    # From the wrapper on, a signal is held until fanrelay lets it through.
    wait_for is_fanrelay "$pid"
    if [ "$does" = stop ]; then
      kill -"$sig" "$pid"
      WAIT_SECONDS=15 wait_for ended "$pid" || { echo "$sig: fanrelay still running"; return 1; }
      wait "$pid" || { echo "$sig: status $?"; return 1; }
      pid=
      [ -z "$(errors)" ] || { echo "$sig: $(cat err)"; return 1; }
      continue
    fi
    if [ "$does" = report ]; then
      kill -"$sig" "$pid"
      wait_for grep -q '^fanrelay: status: read=' err
      finish
      continue
    fi
    logger late
    kill -"$sig" "$pid"
    wait_for running late
    printf 'x\n' >&5
    wait_for holds late 2
    cmp mask blocked || { echo "$sig: the supervise's mask"; return 1; }
    finish
    [ -z "$(errors)" ] || { echo "$sig: $(cat err)"; return 1; }
    nothing_left
  done <<'ROWS'
TERM|stop
INT|stop
QUIT|stop
USR1|report
ALRM|rescan
HUP|rescan
ROWS
}
