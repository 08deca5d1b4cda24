#!/usr/bin/env bats
# The Debian package, for real: "make deb" builds it from this tree, lintian checks it, and
# dpkg installs it into this system, where each program runs once from /usr/bin, and removes
# it again. Needs root, dpkg-dev, the build dependencies in debian/control, lintian and
# man-db; leaves the system as it found it (a package that was installed before is left
# alone, and the test skips).

load helpers

PACKAGE=svlogtools
PROGRAMS="decstamp fanrelay penwell stampdec twinfeed"

# Why this file cannot run here, or nothing.
missing() {
  [ "$(id -u)" -eq 0 ] || { echo "installing a package needs root"; return; }
  local c
  for c in dpkg dpkg-deb dpkg-buildpackage dpkg-checkbuilddeps lintian man; do
    command -v "$c" > /dev/null ||
      { echo "$c is not installed (Debian packages dpkg-dev, lintian, man-db)"; return; }
  done
  (cd "$TESTS/.." && dpkg-checkbuilddeps 2>&1) || return 0
}

setup_file() {
  export SKIP_REASON
  SKIP_REASON=$(missing)
  [ -z "$SKIP_REASON" ] || return 0
  export DEB_DIR=$BATS_FILE_TMPDIR/deb
  # A make further up (make check) passes its own variables down through MAKEFLAGS.
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$TESTS/.." deb DEB_DIR="$DEB_DIR" \
    > "$BATS_FILE_TMPDIR/build.log" 2>&1 || { tail -n 40 "$BATS_FILE_TMPDIR/build.log"; return 1; }
  export DEB
  DEB=$(ls "$DEB_DIR/${PACKAGE}"_*.deb)
}

setup() {
  [ -z "$SKIP_REASON" ] || skip "$SKIP_REASON"
  cd "$BATS_TEST_TMPDIR"
}

teardown() {
  [ -n "${installed:-}" ] && dpkg_wait -r "$PACKAGE"
  [ -n "${pid:-}" ] && kill -9 "$pid" 2> /dev/null
  return 0
}

# dpkg_wait ARGS: dpkg, waiting up to a minute while another dpkg or apt holds its lock.
dpkg_wait() {
  local i
  for i in $(seq 60); do
    dpkg "$@" > dpkg.out 2>&1 && return 0
    grep -qi lock dpkg.out || break
    sleep 1
  done
  cat dpkg.out
  return 1
}

# The package's files, directories left out, as absolute paths.
package_files() {
  dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
}

@test "the package holds the five programs and their man pages, and depends on the C library" {
  package_files | grep -e '^/usr/bin/' -e '^/usr/share/man/' > got
  for p in $PROGRAMS; do echo "/usr/bin/$p"; done > want
  for p in $PROGRAMS; do echo "/usr/share/man/man1/$p.1.gz"; done >> want
  diff want got
  [[ "$(dpkg-deb -f "$DEB" Depends)" == *libc6* ]]
  # Any of the three supervision suites that fanrelay can run its loggers under.
  [ "$(dpkg-deb -f "$DEB" Recommends)" = "daemontools | s6 | runit" ]
}

@test "lintian finds no error and no warning in the package and its .changes" {
  run lintian --fail-on error,warning "$DEB_DIR"/*.changes
  echo "$output"
  [ "$status" -eq 0 ]
}

@test "installed with dpkg, each program runs from /usr/bin; dpkg -r leaves nothing of it" {
  # One package test at a time on this machine, whichever tree it comes from.
  local lockdir=/run/lock
  [ -d "$lockdir" ] || lockdir=/tmp
  exec 8> "$lockdir/$PACKAGE-package-test.lock"
  flock -w 900 8
  if dpkg-query -W -f='${Status}' "$PACKAGE" 2> /dev/null | grep -q 'ok installed'; then
    skip "$PACKAGE is already installed on this system; it is left alone"
  fi
  installed=1
  dpkg_wait -i "$DEB"

  [ "$(printf '@400000004b2d05e0075bcd15 ok\n' | /usr/bin/stampdec)" = "1261241824.123456789 ok" ]
  [ "$(printf '1261241824.123456789 ok\n' | /usr/bin/decstamp)" = "@400000004b2d05e0075bcd15 ok" ]
  [ "$(printf 'x\n' | /usr/bin/twinfeed cat 2> err)" = x ] && [ "$(cat err)" = x ]

  printf 'kept\n' | /usr/bin/penwell "$PWD/kept.log" 3>&- &
  pid=$!
  wait_for test -s kept.log
  kill -TERM "$pid"
  wait "$pid"
  pid=
  [ "$(cat kept.log)" = kept ]

  for p in $PROGRAMS; do
    [ "$(man -w "$p")" = "/usr/share/man/man1/$p.1.gz" ]
  done

  # fanrelay on a tree of one logger, with the stand-ins for supervise and svc.
  mkdir -p tree/a
  printf '#!/bin/sh\nexec cat > received\n' > tree/a/run
  chmod +x tree/a/run
  (cd tree && printf 'one\ntwo\n' | PATH="$TESTS/bin:$PATH" timeout 60 /usr/bin/fanrelay)
  [ "$(cat tree/a/received)" = "$(printf 'one\ntwo')" ]

  dpkg_wait -r "$PACKAGE"
  installed=
  run ! grep -q 'ok installed' <(dpkg-query -W -f='${Status}' "$PACKAGE" 2> /dev/null)
  package_files > files
  while read -r f; do
    [ ! -e "$f" ] || { echo "left behind: $f"; return 1; }
  done < files
  for p in $PROGRAMS; do [ ! -e "/usr/bin/$p" ]; done
}
