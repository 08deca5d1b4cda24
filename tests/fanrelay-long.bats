#!/usr/bin/env bats
# fanrelay's long runs (make check-long): thousands of loggers, many stops with the real
# toolkit, and the churn soak (make soak makes it longer).

load fanrelay

size_at_least() { [ "$(stat -c %s "$1" 2> /dev/null || echo 0)" -ge "$2" ]; }
no_zombies() { ps -o stat= --ppid "$pid" | awk '/Z/ { exit 1 }'; }
fds_are() { [ "$(find "/proc/$pid/fd" -mindepth 1 | wc -l)" -eq "$1" ]; }

@test "2,000 loggers all receive every byte" {
  ulimit -n 8192 || skip "cannot raise the descriptor limit"
  printf '#!/bin/sh\n%s\n' "$APPEND" > run
  chmod +x run
  perl -e 'for (1 .. 2000) { mkdir "work/l$_" and link "run", "work/l$_/run" or die }'
  seq 1 20000 > input
  start
  wait_for running l1
  cat input >&5
  finish 300
  [ ! -s err ] || { head err; return 1; }
  for i in $(seq 2000); do cmp -s input "work/l$i/received" || { echo "l$i differs"; return 1; }; done
  nothing_left
}

@test "a supervise that svc does not reach is asked again, then ended" {
  deaf_stop
}

@test "signal storms: a stop that takes its whole deadline stops under TERM and ALRM" {
  storm_during_stop
}

@test "real toolkit: a logger that holds back the input is named after 30 s, and again when it resumes" {
  need_toolkit
  logger fast 'exec multilog t s16777215 ./main'
  logger slow 'until [ -e ../go ]; do sleep 0.1; done; exec multilog t s16777215 ./main'
  seq 1 300000 > input
  start
  cat input >&5 &
  writer=$!
  wait_for test -s work/fast/main/current
  local began=$SECONDS
  WAIT_SECONDS=90 wait_for grep -q 'Reader stalled' err
  echo "# named after $((SECONDS - began)) s" >&3
  [ $((SECONDS - began)) -ge 29 ]   # not before its time (a slow machine only names it later)
  touch work/go
  wait "$writer"
  finish
  [ "$(errors)" = "$(printf '%s\n' 'fanrelay: Error: Reader stalled, holding back input: slow' \
                                   'fanrelay: Error: Reader resumed: slow')" ]
  for d in fast slow; do cut -d' ' -f2- "work/$d/main/current" | cmp - input; done
  nothing_left
}

@test "real toolkit: a stop right after the start ends, every time, and leaves nothing" {
  need_toolkit
  stops_right_after_start 10
}

@test "s6: a stop right after the start ends, every time, and leaves nothing" {
  need_suite s6
  suite_stops_right_after_start 10
}

@test "runit: a stop right after the start ends, every time, and leaves nothing" {
  need_suite runit
  suite_stops_right_after_start 10
}

@test "under each suite, sixteen stop commands that all hang run at once: the stop takes one deadline" {
  local suite holder stop tried=0
  # suite | its supervisor | its stop command
  while IFS='|' read -r suite holder stop; do
    if [ ! -x "/usr/bin/$holder" ] || [ ! -x "/usr/bin/$stop" ]; then
      echo "# $suite is not installed: its row is left out" >&3
      continue
    fi
    tried=$((tried + 1))
    hung_stops "$suite" "$stop" 16 all together || { echo "in the row of $suite"; return 1; }
  done <<'ROWS'
daemontools|supervise|svc
s6|s6-supervise|s6-svc
runit|runsv|sv
ROWS
  [ "$tried" -gt 0 ] || skip "no supervision suite is installed"
}

@test "after the end of input, a logger that reads 200 bytes every 0.3 s from a one-page pipe gets all of 20 kB" {
  perl -e 'printf "%099d\n", $_ for 1 .. 200' > input   # 20,000 bytes: about 30 s at its pace
  reader fast 65536 0 0 20000
  reader slow 200 0.3 1 20000
  start
  for d in fast slow; do wait_for test -e "work/$d/ready"; done
  cat input >&5
  finish 120
  for d in fast slow; do cmp input "work/$d/received"; done
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}

@test "builtin: a stop right after the start ends, every time, and leaves nothing" {
  no_suite
  builtin_stops_right_after_start 10
}

# churn_soak SUPERVISOR RUN...: loggers come, go, are renamed, replaced and killed (their
# supervisor, named SUPERVISOR in ps, or what it runs) while numbered lines flow for
# SOAK_SECONDS (60), into two steady loggers that must get every line, in order. Each new
# logger's run is one of the RUNs; the steady ones run the first. Under the real toolkit that
# is multilog (lines in main/, labelled and rotated), else the input is appended to received.
churn_soak() {
  local sv_name=$1 seconds=${SOAK_SECONDS:-60}
  shift
  for d in s1 s2; do logger $d "$1"; done
  start
  for d in s1 s2; do
    if [ "$sv_name" = supervise ]; then wait_for svok work/$d; else wait_for served $d; fi
  done
  local fds_before rss_before
  fds_before=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
  # Numbered lines, steadily, for the whole run; the count goes into "count".
  perl -e '$| = 1; $end = time + $ARGV[0]; $i = 0;
           while (time < $end) { print join("", map { ++$i . "\n" } 1 .. 100); select(undef, undef, undef, 0.02) }
           open F, ">", "count"; print F $i' "$seconds" >&5 &
  writer=$!
  # Memory is measured once the churn has run for a third of its time, so that what its first
  # rounds touch once (the ring, code paths, the allocator's arenas) does not count as growth.
  local end=$((SECONDS + seconds)) names n victim measure=$((SECONDS + seconds / 3)) p
  while [ $SECONDS -lt $end ]; do
    if [ -n "$measure" ] && [ $SECONDS -ge "$measure" ]; then
      rss_before=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
      measure=
    fi
    names=$(cd work && ls -d c* 2> /dev/null) || true
    n=$(echo "$names" | shuf -n 1)
    case $((RANDOM % 8)) in
      0 | 1) logger "c$RANDOM" "$(shuf -n 1 -e "$@")" ;;
      2) [ -n "$n" ] && remove "$n" ;;
      3) [ -n "$n" ] && mv "work/$n" "work/c$RANDOM" 2> /dev/null ;;
      4) [ -n "$n" ] && remove "$n" && logger "$n" "$1" ;;
      5) [ -n "$n" ] && for p in $(in_dir "$n"); do [ "$(cat "/proc/$p/comm")" = "$sv_name" ] && kill -KILL "$p"; done ;;
      6) [ -n "$n" ] && for p in $(in_dir "$n"); do [ "$(cat "/proc/$p/comm")" != "$sv_name" ] && kill -KILL "$p"; done ;;
      7) kill -ALRM "$pid" ;;
    esac
    sleep 0.$((RANDOM % 4 + 1))
  done
  wait "$writer"
  # The churned loggers go; two rescans later nothing of them is left in fanrelay.
  for n in $(cd work && { ls -d c* 2> /dev/null || true; }); do remove "$n"; done
  wait_for rescanned_until none_in 'c*'
  wait_for rescanned_until fds_are "$fds_before" || { ls -l "/proc/$pid/fd"; return 1; }
  local rss_after
  rss_after=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
  echo "# resident: $rss_before kB after a third of the churn, $rss_after kB at the end" >&3
  # (AddressSanitizer keeps freed memory in quarantine: there the figure says nothing.)
  ldd "$BIN/fanrelay" | grep -q libasan || [ "$rss_after" -le $((rss_before + 256)) ]
  wait_for rescanned_until no_zombies || { ps -o pid,stat,etimes,args --ppid "$pid"; return 1; }
  finish
  for d in s1 s2; do
    if [ -d work/$d/main ]; then
      # The rotated files, named by their time, in order, then the current one.
      find work/$d/main -name '@*' | sort | xargs -r cat | cat - work/$d/main/current |
        cut -d' ' -f2- | cmp - <(seq 1 "$(cat count)")
    else
      seq 1 "$(cat count)" | cmp - work/$d/received
    fi
  done
  # A logger directory may be seen before its run is in place: the built-in supervisor says
  # so (the toolkit's supervise warns in its own words) and starts it a second later.
  if errors | grep -v -x -e 'fanrelay: Error: Caught exit of unknown process' \
                       -e 'fanrelay: Error: Unable to start c[0-9]*/run: .*'; then
    errors | sort | uniq -c
    return 1
  fi
  nothing_left
}

@test "real toolkit: churn soak: loggers come, go, are renamed, replaced and killed while input flows" {
  need_toolkit
  churn_soak supervise 'exec multilog t s16777215 ./main' 'exec multilog t ./main' 'exec cat > received'
}

@test "builtin: churn soak: loggers come, go, are renamed, replaced and killed while input flows" {
  no_suite
  churn_soak fanrelay-sv "$APPEND" 'exec cat > received'
}

@test "random workloads through both paths, more and longer: every logger's bytes against the input" {
  local seed
  for seed in $(seq 101 110); do
    differential_run "$seed" $((4000000 + seed % 5 * 4000000))
  done
}

@test "builtin: random workloads through both paths: every logger's bytes against the input" {
  no_suite perl
  local seed
  for seed in 201 202 203; do
    differential_run "$seed" $((4000000 + seed % 5 * 4000000))
  done
}
