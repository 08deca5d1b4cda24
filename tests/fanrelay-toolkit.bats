#!/usr/bin/env bats
# fanrelay with the real supervision toolkit (Debian package daemontools): supervise, svc,
# svok and multilog.

load fanrelay

@test "real toolkit: 200,000 lines reach every logger in order; loggers come and go" {
  need_toolkit
  for d in m1 m2 m3; do logger $d 'exec multilog t s16777215 ./main'; done
  logger plain
  seq 1 200000 > input
  start
  for d in m1 m2 m3 plain; do wait_for svok work/$d; done
  cat input >&5
  # A new logger begins where reading stands: once plain has the whole input, that is its end.
  wait_for holds plain "$(stat -c %s input)"
  logger late
  kill -ALRM "$pid"
  wait_for svok work/late
  mv work/plain work/.plain
  kill -ALRM "$pid"          # the rescan drops it and ends its logger
  wait_for none_in .plain
  printf 'after\n' >&5
  finish
  for d in m1 m2 m3; do
    cut -d' ' -f2- work/$d/main/current > got
    (cat input; echo after) | cmp - got
  done
  cmp input work/.plain/received
  [ "$(cat work/late/received)" = after ]
  [ ! -s err ]
  for d in m1 m2 m3 late; do run ! svok work/$d; done
}

@test "real toolkit: SIGTERM in the middle of a line delivers it and stops everything promptly" {
  need_toolkit
  for d in m1 m2; do logger $d 'exec multilog t s16777215 ./main'; done
  start
  for d in m1 m2; do wait_for svok work/$d; done
  seq 1 50000 >&5
  printf 'partial' >&5
  # fanrelay has read the partial line once the FIFO is empty and the lines before it are in.
  for d in m1 m2; do wait_for line_count_is work/$d/main/current 50000; done
  wait_for fifo_empty in
  kill -TERM "$pid"
  finish
  # Promptly: no logger needed its deadline.
  [ -z "$(errors)" ] || { cat err; return 1; }
  for d in m1 m2; do
    [ "$(tail -n 1 work/$d/main/current | cut -d' ' -f2-)" = partial ]
    [ "$(wc -l < work/$d/main/current)" -eq 50001 ]
    run ! svok work/$d
  done
}

@test "real toolkit: a stop right after the start ends and leaves nothing" {
  need_toolkit
  stops_right_after_start 1   # and 10 times in the long suite
}

@test "real toolkit: renamed and removed directories are still stopped; nothing is left" {
  need_toolkit
  # After the last rescan: m1 is renamed, m2 removed.
  for d in m1 m2; do logger $d 'exec multilog t ./main'; done
  start
  for d in m1 m2; do wait_for svok work/$d; done
  printf 'one\n' >&5
  wait_for test -s work/m1/main/current
  mv work/m1 work/m1b
  remove m2
  finish
  [ "$(errors)" = 'fanrelay: Error: Cannot reach directory, ending reader m2' ] || { cat err; return 1; }
  [ "$(cut -d' ' -f2- work/m1b/main/current)" = one ]
  run ! svok work/m1b
  nothing_left

  # Removed while it runs: the next rescan ends it.
  rm -rf work in && mkdir work
  for d in m1 m2; do logger $d 'exec multilog t ./main'; done
  start
  for d in m1 m2; do wait_for svok work/$d; done
  printf 'one\n' >&5
  remove m2
  kill -ALRM "$pid"
  wait_for none_in m2
  printf 'two\n' >&5
  finish
  [ "$(cut -d' ' -f2- work/m1/main/current)" = "$(printf 'one\ntwo')" ]
  run ! grep -v -x 'fanrelay: Error: Caught exit of unknown process' <(errors)
  nothing_left
}

@test "real toolkit: a supervise killed mid-stream: the others get every byte, a new logger starts" {
  need_toolkit
  for d in m1 m2 m3; do logger $d 'exec multilog t s16777215 ./main'; done
  start
  for d in m1 m2 m3; do wait_for svok work/$d; done
  seq 1 30000 > first
  seq 30001 60000 > second
  cat first >&5
  victim=$(supervise_in m2)
  kill -KILL "$victim"
  wait_for ended "$victim"
  kill -ALRM "$pid"    # collects it and ends the logger it left behind
  wait_for none_in m2
  wait_for rescanned_until svok work/m2
  cat second >&5
  finish
  for d in m1 m3; do cut -d' ' -f2- work/$d/main/current | cmp - <(cat first second); done
  [ "$(tail -n 1 work/m2/main/current | cut -d' ' -f2-)" = 60000 ]
  nothing_left
}

@test "real toolkit: a supervise that svc has reached is not asked again" {
  need_toolkit
  one_request
}

@test "real toolkit: six loggers that are down make a stop of one deadline, not six" {
  need_toolkit
  logger m 'exec multilog t ./main'
  for i in 1 2 3 4 5 6; do
    logger d$i 'exec multilog t ./main'
    touch work/d$i/down
  done
  start
  wait_for svok work/m
  printf 'line\n' >&5
  local began=$SECONDS
  finish
  echo "# the stop took $((SECONDS - began)) s" >&3
  [ "$(errors | sort)" = "$(printf 'fanrelay: Error: Giving up on stalled reader d%s\n' 1 2 3 4 5 6)" ]
  [ "$(cut -d' ' -f2- work/m/main/current)" = line ]
  nothing_left
}
