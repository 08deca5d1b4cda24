#!/usr/bin/env bats
# The statically linked programs (make static) where no C library is installed: each test runs
# them in a chroot of its own that holds nothing but the five programs, a static busybox (for
# the run scripts' sh and cat) and what the test puts there. No /proc, /etc or /dev inside
# (but the /dev/null of a container runtime, where a test stands for one): none of the
# programs needs them. Needs root (for chroot) and Debian's busybox-static. The static
# programs are built here, with make static, into $STATIC_BUILD (incrementally after the first
# run), and installed with make install-static.

load helpers

PROGRAMS="decstamp fanrelay penwell stampdec twinfeed"
BUSYBOX=/bin/busybox
APPLETS="sh cat"

# Why this file cannot run here, or nothing.
missing() {
  [ "$(id -u)" -eq 0 ] || { echo "chroot needs root"; return; }
  dpkg-query -W -f='${Status}' busybox-static 2> /dev/null | grep -q 'ok installed' ||
    { echo "no static busybox (Debian package busybox-static)"; return; }
  [ -x "$BUSYBOX" ] || { echo "busybox-static installed no $BUSYBOX"; return; }
  command -v chroot > /dev/null || echo "chroot is not on the path (Debian package coreutils)"
}

setup_file() {
  export SKIP_REASON
  SKIP_REASON=$(missing)
  [ -z "$SKIP_REASON" ] || return 0
  export CHROOT
  CHROOT=$(command -v chroot)
  # A make further up (make check-long) passes its own variables down through MAKEFLAGS.
  local make=(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL CMAKE_BUILD_PARALLEL_LEVEL=4
              make -C "$TESTS/.." STATIC_BUILD="$STATIC_BUILD" CMAKE_FLAGS="-DWERROR=$WERROR")
  if ! { "${make[@]}" static &&
         "${make[@]}" install-static PREFIX=/usr DESTDIR="$BATS_FILE_TMPDIR/dest"; } \
       > "$BATS_FILE_TMPDIR/build.log" 2>&1; then
    tail -n 40 "$BATS_FILE_TMPDIR/build.log"
    return 1
  fi
}

setup() {
  [ -z "$SKIP_REASON" ] || skip "$SKIP_REASON"
  cd "$BATS_TEST_TMPDIR"
  root=$BATS_TEST_TMPDIR/root
  mkdir -p "$root/bin"
  local p
  for p in $PROGRAMS; do cp "$BATS_FILE_TMPDIR/dest/usr/bin/$p" "$root/bin/"; done
  cp "$BUSYBOX" "$root/bin/busybox"
  for p in $APPLETS; do ln -s busybox "$root/bin/$p"; done
}

teardown() {
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  local p
  for p in $(in_root); do kill -9 "$p" 2> /dev/null; done
  return 0
}

# inside PROGRAM ARGS...: runs PROGRAM in the chroot with nothing in its environment but
# PATH=/bin and the variables in INSIDE_ENV.
inside() {
  # shellcheck disable=SC2086 # INSIDE_ENV is a list of words
  env -i PATH=/bin ${INSIDE_ENV:-} "$CHROOT" "$root" "$@"
}

# in_root: the processes whose root directory is the chroot.
in_root() {
  local dirs
  dirs=$(find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" -printf '%h\n' 2> /dev/null)
  [ -z "$dirs" ] || echo "${dirs//\/proc\//}"
}
none_in_root() { [ -z "$(in_root)" ]; }

# start_inside PROGRAM ARGS...: PROGRAM in the chroot as inside runs it, in the background,
# its input from the FIFO "in" (outside the chroot, held open on descriptor 5), its output in
# "out" and its standard error in "err". env and chroot exec it, so $pid is its own process.
start_inside() {
  mkfifo in
  # shellcheck disable=SC2086 # INSIDE_ENV is a list of words
  (exec env -i PATH=/bin ${INSIDE_ENV:-} "$CHROOT" "$root" "$@" < in > out 2> err 3>&-) &
  pid=$!
  exec 5> in
}

# stop_inside SIGNAL [TARGET]: sends SIGNAL to the program (or to the process TARGET in it)
# and checks that the program exits with status 0 and leaves no process behind in the chroot.
stop_inside() {
  kill -"$1" "${2:-$pid}"
  wait_for ended "$pid" || { echo "still running after SIG$1"; cat err; return 1; }
  local status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || { echo "exited $status after SIG$1"; cat err; return 1; }
  wait_for none_in_root || { echo "left running in the chroot: $(in_root)"; return 1; }
}

@test "static: make install-static installs what make install does; nothing is linked dynamically" {
  local dyn=$BATS_TEST_TMPDIR/dyn
  DESTDIR=$dyn cmake --install "$BIN/.." --prefix /usr > /dev/null
  diff <(cd "$dyn" && find . | sort) <(cd "$BATS_FILE_TMPDIR/dest" && find . | sort)
  # No program asks for a dynamic loader, and each is stripped.
  local p
  for p in $PROGRAMS; do
    run ! grep -q INTERP <(LC_ALL=C readelf -l "$root/bin/$p")
    run ! grep -q ' .symtab' <(LC_ALL=C readelf -S "$root/bin/$p")
  done
}

@test "static: fanrelay under the built-in supervisor delivers every byte to two loggers and ends on TERM" {
  mkdir -p "$root/log/main" "$root/log/archive"
  printf '#!/bin/sh\nexec cat > received\n' > "$root/log/main/run"
  printf '#!/bin/sh\nexec penwell received\n' > "$root/log/archive/run"
  chmod +x "$root/log/main/run" "$root/log/archive/run"
  seq 1 100000 > input
  INSIDE_ENV=FANRELAY_SUPERVISOR=builtin start_inside /bin/fanrelay /log
  cat input >&5
  wait_for fifo_empty in
  local size d
  size=$(stat -c %s input)
  for d in main archive; do wait_for size_is "$root/log/$d/received" "$size"; done
  stop_inside TERM
  exec 5>&-
  for d in main archive; do
    cmp input "$root/log/$d/received"
    [ "$(ls -A "$root/log/$d/supervise")" = lock ]
  done
  [ ! -s out ]
  [ ! -s err ] || { cat err; return 1; }
}

@test "static: penwell appends, reopens on HUP, says the system's error text and ends on TERM" {
  printf 'old\n' > "$root/out.log"
  start_inside /bin/penwell /out.log
  echo one >&5
  wait_for grep -qx one "$root/out.log"
  mv "$root/out.log" "$root/out.log.1"
  kill -HUP "$pid"
  wait_for test -e "$root/out.log"
  echo two >&5
  wait_for grep -qx two "$root/out.log"
  stop_inside TERM
  exec 5>&-
  [ "$(cat "$root/out.log.1")" = "$(printf 'old\none')" ]
  [ "$(cat "$root/out.log")" = two ]
  [ ! -s err ]
  # A file it cannot open: the warning ends in the C library's text for the error, which
  # needs no locale data (the programs keep the C locale, whatever the environment says).
  rm in
  INSIDE_ENV="LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8" start_inside /bin/penwell /missing/out.log
  wait_for grep -q . err
  stop_inside TERM
  exec 5>&-
  [ "$(cat err)" = "inkmark: warning: Error opening the output file, pausing: No such file or directory" ]
}

@test "static: twinfeed runs its program, through PATH, and exits with its status" {
  seq 1 1000 > input
  inside /bin/twinfeed cat < input > out 2> err
  cmp input out
  cmp input err
  local status=0
  inside /bin/twinfeed sh -c 'cat; exit 3' < input > out 2> err ||
    status=$?
  [ "$status" -eq 3 ]
  cmp input out
  cmp input err
}

@test "static: stampdec and decstamp round-trip labels; --local with a POSIX rule as in the dynamic build" {
  # Labels over the whole range: upper and lower case, with and without text after them,
  # and a line without a label.
  awk 'BEGIN {
         print "@400000004b2d05e0075bcd15 ok"
         srand(35)
         for (i = 0; i < 20000; i++) {
           s = i < 10000 ? 1577836800 + i * 10807 : int(rand() * 4294967296)
           n = int(rand() * 1000000000)
           printf (i % 3 ? "@%08x%08x%08x line %d\n" : "@%08X%08X%08X\n"), 1073741824, s, n, i
         }
         print "no label here"
       }' > labels
  inside /bin/stampdec < labels > decimal
  inside /bin/decstamp < decimal > back
  [ "$(head -n 1 decimal)" = "1261241824.123456789 ok" ]
  [ "$(wc -l < decimal)" -eq 20002 ]
  # Every label comes back, in lower case; the line without one gets a label of zeros in
  # front.
  diff <(head -n -1 labels | tr A-F a-f) <(head -n -1 back)
  [ "$(tail -n 1 back)" = "@400000000000000000000000no label here" ]
  # No zone files in the chroot: a POSIX rule is all there is, and it reads the same as in
  # the dynamic build on this system. Standard time only; clock changes in March and October
  # (north) and in September and April (south); a half hour.
  local zone
  for zone in UTC0 '<+0545>-5:45' 'CET-1CEST,M3.5.0,M10.5.0/3' \
              'NZST-12NZDT,M9.5.0,M4.1.0/3' '<+1030>-10:30<+11>-11,M10.1.0,M4.1.0'; do
    TZ=$zone "$BIN/stampdec" --local < labels > want
    INSIDE_ENV=TZ=$zone inside /bin/stampdec --local < labels > got
    cmp want got || { echo "TZ=$zone"; diff want got | head -n 6; return 1; }
  done
  # A zone name, with no file to read it from, is UTC.
  INSIDE_ENV=TZ=UTC0 inside /bin/stampdec --local < labels > want
  INSIDE_ENV=TZ=Europe/Berlin inside /bin/stampdec --local < labels > got
  cmp want got
  "$BIN/stampdec" --utc < labels > want
  inside /bin/stampdec --utc < labels > got
  cmp want got
}

@test "static: examples/container's start as process 1: a TERM from outside, as docker stop sends it, delivers every byte" {
  command -v unshare > /dev/null || skip "unshare is not installed (Debian package util-linux)"
  # The image as examples/container/Dockerfile makes it, without tini: busybox's applets,
  # /run, the example's start script and loggers; /dev/null stands for the /dev that a
  # container runtime gives. The service is a stand-in that writes the input, then waits.
  local example=$TESTS/../examples/container
  inside /bin/busybox --install -s /bin
  mkdir -p "$root/run" "$root/dev" "$root/var/log"
  mknod -m 666 "$root/dev/null" c 1 3
  cp "$example/start" "$root/bin/start"
  cp -R "$example/log" "$root/var/log/myservice"
  seq 1 100000 > input
  cp input "$root/input"
  printf '#!/bin/sh\ncat /input\nexec sleep 100000\n' > "$root/bin/myservice"
  chmod +x "$root/bin/myservice"
  # A PID namespace of its own, whose process 1 (the start script, then fanrelay) takes only
  # the signals it has a handler for from outside, and whose end ends all in it.
  (exec env -i PATH=/bin FANRELAY_SUPERVISOR=builtin "$(command -v unshare)" --pid --fork \
     "$CHROOT" "$root" /bin/start > out 2> err 3>&-) &
  pid=$!
  local size init
  size=$(stat -c %s input)
  wait_for size_is "$root/var/log/myservice/archive/archive.log" "$size"
  wait_for size_is out "$size"
  init=$(cat "/proc/$pid/task/$pid/children")
  init=${init%% *}
  [ "$(cat "/proc/$init/comm")" = fanrelay ]
  stop_inside TERM "$init"
  cmp input "$root/var/log/myservice/archive/archive.log"
  cmp input out
  [ ! -s err ] || { cat err; return 1; }
  # README shows the script as it is, without its comments.
  diff <(grep -v '^# ' "$example/start") \
    <(sed -n '/^Its `start` makes/,/^The init/s/^    //p' "$TESTS/../README.md")
}
