#!/usr/bin/env bats
# fanrelay tells the init that runs it when its loggers run: a READY=1 datagram to systemd's
# NOTIFY_SOCKET (here a socket of the test's own) and STOPPING=1 at the stop; a newline on the
# descriptor that s6-supervise names in notification-fd (with the real s6).

load fanrelay

PYTHON=/usr/bin/python3

# slow_supervisor NAME REAL: NAME, first on the path, waits half a second before it runs REAL,
# so that a readiness told before the supervisors listen would be seen; it notes its
# environment in env.NAME.DIR.
slow_supervisor() {
  mkdir -p slow
  cat > "slow/$1" << EOF
#!/bin/sh
env > "$BATS_TEST_TMPDIR/env.$1.\$(basename "\$1")"
sleep 0.5
exec "$2" "\$@"
EOF
  chmod +x "slow/$1"
  PATH="$BATS_TEST_TMPDIR/slow:$PATH"
}

# ENV_APPEND: a logger that notes its environment in env, then appends its input.
ENV_APPEND="env > env; $APPEND"

@test "READY=1 once the first scan's supervisors listen, STOPPING=1 at the stop; no child sees NOTIFY_SOCKET" {
  [ -x "$PYTHON" ] || skip "python3 is not installed"
  slow_supervisor supervise "$TESTS/bin/supervise"
  # suite | NOTIFY_SOCKET (NOTIFY: the test's folder; ABSTRACT: a name of this run's own, since
  # abstract names are shared by the whole machine) | where the listener binds | loggers,
  # + one held by a supervise not fanrelay's | the datagrams, each with the loggers' states
  # as it arrived. Expected from sd_notify(3): a path or an abstract "@" name, nothing else.
  while IFS='|' read -r suite value bound loggers want; do
    rm -rf work in svc.log notify.out env.* && mkdir work
    local d dirs=() held=
    for d in $loggers; do
      if [ "${d#+}" != "$d" ]; then
        held=${d#+}
        logger "$held"
        (cd work && exec "$TESTS/bin/supervise" "$held" < /dev/null) &
        wait_for listening "$held"
      else
        logger "$d" "$ENV_APPEND"
        dirs+=("work/$d")
      fi
    done
    value=${value//NOTIFY/$BATS_TEST_TMPDIR/notify}
    bound=${bound//NOTIFY/$BATS_TEST_TMPDIR/notify}
    value=${value//ABSTRACT/fanrelay-readiness-$$}
    bound=${bound//ABSTRACT/fanrelay-readiness-$$}
    rm -f "$BATS_TEST_TMPDIR/notify" work/notify
    "$PYTHON" "$TESTS/notify.py" listen "$bound" notify.out "${dirs[@]}" &
    listener=$!
    wait_for grep -qx bound notify.out
    START_ENV="NOTIFY_SOCKET=$value FANRELAY_SUPERVISOR=$suite" start
    printf 'x\n' >&5
    for d in "${dirs[@]}"; do wait_for size_is "$d/received" 2; done
    case $want in READY*) wait_for grep -q '^READY=1' notify.out ;; esac
    finish
    "$PYTHON" "$TESTS/notify.py" send "$bound" END
    wait "$listener"
    [ "$(sed 1d notify.out | paste -sd '|')" = "$want" ] ||
      { echo "$suite $value $loggers: $(cat notify.out)"; cat err; return 1; }
    if [ -n "$held" ]; then
      [ "$(errors)" = "fanrelay: Error: Logger directory held by another supervisor: $held" ]
      svc -dx "work/$held"
    else
      [ -z "$(errors)" ] || { cat err; return 1; }
    fi
    for d in $loggers; do
      [ -e "work/$d/env" ] || [ "$d" = "+$held" ] || { echo "$d: no env"; return 1; }
    done
    ! grep '^NOTIFY_SOCKET=' work/*/env env.* 2> /dev/null || return 1
    nothing_left
  done <<'ROWS'
daemontools|NOTIFY|NOTIFY|a b|READY=1 a=up b=up|STOPPING=1 a=up b=up
daemontools|@ABSTRACT|@ABSTRACT|a|READY=1 a=up|STOPPING=1 a=up
daemontools|NOTIFY|NOTIFY|a +h|READY=1 a=up|STOPPING=1 a=up
daemontools|NOTIFY|NOTIFY||READY=1|STOPPING=1
builtin|NOTIFY|NOTIFY|a|READY=1 a=down|STOPPING=1 a=down
daemontools|notify|work/notify|a|
daemontools|/a-path-too-long-for-an-address-of-a-unix-socket-which-holds-at-most-one-hundred-and-seven-bytes|NOTIFY|a|
daemontools|vsock:2:1|NOTIFY|a|
ROWS
}

@test "s6: notification-fd gets its newline once the loggers' s6-supervise listen, and no logger inherits it" {
  need_suite s6
  [ -x /usr/bin/s6-svwait ] || skip "s6 is not installed (Debian package s6)"
  slow_supervisor s6-supervise /usr/bin/s6-supervise
  # fanrelay as the log service of the s6 example, with its notification-fd.
  mkdir work/svc
  cp "$TESTS/../examples/s6/myservice/log/run" "$TESTS/../examples/s6/myservice/log/notification-fd" work/svc/
  for d in a b; do
    logger "svc/$d" "if [ -e /proc/self/fd/3 ]; then echo open; else echo closed; fi > fds
$APPEND"
  done
  mkfifo in
  (cd work && exec /usr/bin/s6-supervise svc < ../in > ../out 2> ../err) &
  top=$!
  exec 5> in
  timeout 60 s6-svwait -U -t 30000 work/svc
  # Ready only once both loggers' supervisors listen: each is slow to start.
  s6-svok work/svc/a
  s6-svok work/svc/b
  printf 'x\n' >&5
  for d in a b; do wait_for size_is "work/svc/$d/received" 2; done
  # (Descriptor 3 of each logger's shell.)
  [ "$(cat work/svc/a/fds work/svc/b/fds)" = "$(printf 'closed\nclosed')" ]
  s6-svc -dx work/svc
  wait_for ended "$top"
  wait "$top"
  exec 5>&-
  [ -z "$(errors)" ] || { cat err; return 1; }
  nothing_left
}
