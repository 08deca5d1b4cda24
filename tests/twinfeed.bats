#!/usr/bin/env bats
# Black-box tests of twinfeed.

load helpers

setup() {
  cd "$BATS_TEST_TMPDIR"
  seq 1 20000 > input   # about 108 kB: many blocks
}

@test "usage: one error line and status 1, nothing started" {
  run twinfeed
  [ "$status" -eq 1 ]
  [ "$output" = "twinfeed: Error: usage: twinfeed program [args ...]" ]
}

@test "the program's status is the tool's; standard output is an exact copy of the input" {
  # program (sh script), input file, expected status
  while IFS='|' read -r prog in want; do
    status=0
    twinfeed sh -c "$prog" < "$in" > out 2> err || status=$?
    [ "$status" -eq "$want" ] || { echo "$prog: status $status, want $want"; return 1; }
    cmp "$in" out
    [ ! -s err ]
  done <<'ROWS'
cat > prog.out|input|0
cat > /dev/null; exit 3|input|3
exit 0|/dev/null|0
kill -9 $$|/dev/null|255
ROWS
  cmp input prog.out
}

@test "the program gets its arguments and its standard output goes to standard error" {
  printf 'in\n' | twinfeed sh -c 'cat; echo "$0,$1"; echo stderr >&2' a1 b2 > out 2> err
  [ "$(cat out)" = in ]
  [ "$(cat err)" = "$(printf 'in\na1,b2\nstderr')" ]
}

@test "a program that cannot be run: the name is attached to the message directly" {
  run twinfeed no-such-program-here arg < /dev/null
  [ "$status" -eq 1 ]
  [ "$output" = "twinfeed: Error: Error executingno-such-program-here" ]
}

@test "a program that exits while input keeps coming: error, status 1, not killed by SIGPIPE" {
  status=0
  twinfeed sh -c 'head -c 10000 > /dev/null' < input > out 2> err || status=$?
  [ "$status" -eq 1 ]
  [ "$(cat err)" = "twinfeed: Error: Error writing to program" ]
  # Only blocks that the program's pipe took whole reached standard output.
  [ $(( $(stat -c %s out) % 4096 )) -eq 0 ]
  [ "$(stat -c %s out)" -lt "$(stat -c %s input)" ]
  cmp -n "$(stat -c %s out)" input out
}

@test "standard output without a reader: error after the block reached the program" {
  { sleep 0.3; s=0; twinfeed sh -c "cat > prog.out" < input 2> err || s=$?; echo $s > status; } | true
  [ "$(cat status)" -eq 1 ]
  [ "$(cat err)" = "twinfeed: Error: Error writing to standard output" ]
  wait_for size_is prog.out 4096
  cmp -n 4096 input prog.out
}

@test "the program runs with the signal dispositions the tool was started with" {
  sh -c 'grep SigIgn /proc/$$/status' > want
  twinfeed sh -c 'grep SigIgn /proc/$$/status' < /dev/null 2> got
  cmp want got
  (trap '' PIPE; twinfeed sh -c 'grep SigIgn /proc/$$/status' < /dev/null 2> got2)
  ! cmp -s want got2
}

@test "a failed read of standard input: the program is waited for, then status 1" {
  run twinfeed sh -c 'cat > /dev/null; echo done > marker' < /
  [ "$status" -eq 1 ]
  [ "$output" = "twinfeed: Error: Error reading standard input" ]
  [ "$(cat marker)" = done ]
}
