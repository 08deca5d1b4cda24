#!/usr/bin/env bats
# tests/setup.sh, the step that installs the Debian packages of tests/packages (make setup, and
# make demo and make check as root), against stand-ins for apt-get, dpkg-query and id in
# tests/setup-bin/; and the copies of the list in README.md and debian/control.

load helpers

setup() {
  cd "$BATS_TEST_TMPDIR"
  export SETUP_STANDIN=$BATS_TEST_TMPDIR/standin
  mkdir "$SETUP_STANDIN"
}

# listed USES: the packages of tests/packages that any of USES needs, sorted.
listed() {
  awk -v want=" $1 " '
    /^#/ || NF < 3 { next }
    { n = split($2, u, ","); for (i = 1; i <= n; i++) if (index(want, " " u[i] " ")) { print $1; next } }
  ' "$TESTS/packages" | LC_ALL=C sort
}

# One row per case, "|" between the fields:
#   uid      what id -u says
#   missing  the packages that dpkg-query does not show installed (all others are)
#   knobs    files of the apt-get stand-in (fail, upgrade=NAME, remove=NAME), a package in
#            config-files state (config=NAME), NO_SETUP=VALUE, or -
#   args     setup.sh's arguments (-a as make demo and make check give it)
#   status   its exit status
#   calls    apt-get's arguments, call after call, ";" between them, or -
#   lines    what it prints, a pattern (bash's =~) per line, ";;" between them, or -
@test "the step's choices: what it installs, and when it leaves apt alone" {
  local installs='install -y --no-install-recommends'
  local sim='-s install --no-install-recommends'
  local bad=0 name uid missing knobs args want_status want_calls want_lines k p
  while IFS='|' read -r name uid missing knobs args want_status want_calls want_lines; do
    [ -n "$name" ] || continue
    rm -rf "$SETUP_STANDIN" build && mkdir "$SETUP_STANDIN"
    echo "$uid" > "$SETUP_STANDIN/uid"
    listed "build demo check long deb fuzz" | grep -v -x -F -e "${missing// /$'\n'}" \
      > "$SETUP_STANDIN/installed" || true
    local env_args=()
    for k in $knobs; do
      case $k in
        -) ;;
        fail) touch "$SETUP_STANDIN/fail" ;;
        upgrade=* | remove=*) echo "${k#*=}" >> "$SETUP_STANDIN/${k%%=*}" ;;
        config=*) echo "${k#*=} deinstall ok config-files" >> "$SETUP_STANDIN/installed" ;;
        NO_SETUP=*) env_args+=("$k") ;;
      esac
    done
    want_calls=${want_calls//<sim>/$sim}
    want_calls=${want_calls//<install>/$installs}
    local status=0 argv
    read -r -a argv <<< "$args"
    PATH="$TESTS/setup-bin:$PATH" env -u NO_SETUP "${env_args[@]}" \
      sh "$TESTS/setup.sh" "${argv[@]}" > out 2>&1 || status=$?
    local calls=-
    [ ! -f "$SETUP_STANDIN/calls" ] || calls=$(paste -s -d ';' "$SETUP_STANDIN/calls")
    local lines=() want=()
    mapfile -t lines < out
    if [ "$want_lines" != - ]; then
      local rest=$want_lines
      while [ -n "$rest" ]; do
        want+=("${rest%%;;*}")
        [ "$rest" != "${rest#*;;}" ] || break
        rest=${rest#*;;}
      done
    fi
    local ok=1
    [ "$status" = "$want_status" ] || ok=0
    [ "$calls" = "$want_calls" ] || ok=0
    [ "${#lines[@]}" = "${#want[@]}" ] || ok=0
    for k in "${!want[@]}"; do
      [[ ${lines[k]:-} =~ ^${want[k]}$ ]] || ok=0
    done
    if [ "$ok" = 0 ]; then
      echo "row $name: status $status (want $want_status)"
      echo "  calls: $calls"
      echo "  want:  $want_calls"
      sed 's/^/  printed: /' out
      bad=1
    fi
  done <<'EOF'
nothing missing, as root|0||-|-a build check|0|-|-
missing as root, one in config-files state|0|s6 strace|config=s6|-a build check|0|update;<sim> s6 strace;<install> s6 strace|setup: installing s6 strace for the quick suite \(apt's output: build/setup.log\)
missing for the demo and the build|0|cmake rsyslog s6|-|-a build demo|0|update;<sim> cmake rsyslog;<install> cmake rsyslog|setup: installing cmake rsyslog for the build and the demo \(apt's output: build/setup.log\)
missing as another user|1000|s6 strace|-|-a build check|0|-|setup: missing for the quick suite: s6 strace\. Untested without them: fanrelay under s6; [^;.]+\. sudo make setup installs them
the demo, as another user|1000|rsyslog s6|-|-a build demo|0|-|setup: missing for the demo: rsyslog\. Left out without them: [^;.]+\. sudo make setup installs them
the simulation would upgrade|0|s6|upgrade=libc6|-a build check|0|update;<sim> s6|setup: installing s6 .*;;setup: installing s6 would upgrade libc6, so nothing is installed \(.*\)
the simulation would remove|0|s6|remove=sysvinit-core|-a build check|0|update;<sim> s6|setup: installing s6 .*;;setup: installing s6 would remove sysvinit-core, so nothing is installed \(.*\)
the install fails|0|s6|fail|-a build check|0|update;<sim> s6;<install> s6|setup: installing s6 .*;;setup: installing s6 failed: see build/setup.log
NO_SETUP=1|0|s6|NO_SETUP=1|-a build check|0|-|-
a service of its own, as root, left out by make check|0|s6 prometheus-node-exporter|-|-a build check|0|update;<sim> s6;<install> s6|setup: left out prometheus-node-exporter, which starts a system service of its own: sudo make setup installs it\. Untested without it: the status file read by node_exporter;;setup: installing s6 .*
the service alone missing, as root|0|prometheus-node-exporter|-|-a build check|0|-|setup: left out prometheus-node-exporter, .*
make setup installs a service when asked|0|prometheus-node-exporter|-|build check|0|update;<sim> prometheus-node-exporter;<install> prometheus-node-exporter|setup: installing prometheus-node-exporter .*
NO_SETUP=0 is no reason to leave it out|0|s6|NO_SETUP=0|-a build check|0|update;<sim> s6;<install> s6|setup: installing s6 .*
make setup by another user|1000|s6|-|build check|1|-|setup: installing s6 \(for the quick suite\) needs root: run sudo make setup
make setup, the install fails|0|s6|fail|build check|1|update;<sim> s6;<install> s6|setup: installing s6 .*;;setup: installing s6 failed: see build/setup.log
make setup, the simulation would upgrade|0|s6|upgrade=libc6|build check|1|update;<sim> s6|setup: installing s6 .*;;setup: installing s6 would upgrade libc6, .*
the uses that need nothing missing|0|clang|-|-a build demo check|0|-|-
-n names what is missing, installs nothing|0|s6 clang|-|-n all|0|-|s6;;clang
EOF
  [ "$bad" = 0 ]
}

@test "apt's output goes to the log it names, not to the terminal" {
  echo 0 > "$SETUP_STANDIN/uid"
  listed "build check" | grep -v -x s6 > "$SETUP_STANDIN/installed"
  touch "$SETUP_STANDIN/fail"
  PATH="$TESTS/setup-bin:$PATH" run sh "$TESTS/setup.sh" -a -b out/build build check
  [ "$status" -eq 0 ]
  [[ $output != *"Reading package lists"* && $output != *"E: Unable"* ]]
  grep -q -x 'Reading package lists... Done' out/build/setup.log
  grep -q -x 'Inst s6 (1.0-1 Debian:12.0/stable \[amd64\])' out/build/setup.log
  grep -q '^E: Unable to fetch' out/build/setup.log
}

@test "made by root for sudo make setup, the build folder belongs to the tree's owner" {
  [ "$(/usr/bin/id -u)" -eq 0 ] || skip "giving a folder to another user needs root"
  mkdir tree && chown nobody: tree
  echo 0 > "$SETUP_STANDIN/uid"
  listed "build check" | grep -v -x s6 > "$SETUP_STANDIN/installed"
  (cd tree && PATH="$TESTS/setup-bin:$PATH" sh "$TESTS/setup.sh" build check)
  [ "$(stat -c %U tree/build)" = nobody ]
  grep -q -x s6 "$SETUP_STANDIN/installed"
}

@test "README's apt-get lines and debian/control's Build-Depends agree with tests/packages" {
  words() { tr ' ' '\n' | grep -v -x -e '' -e 'sudo' -e 'apt-get' -e 'install' -e '-.*' | LC_ALL=C sort; }
  # The first line installs what make setup does (the build, the demo, the quick suite), the
  # second everything else.
  local readme
  readme=$(grep '^    sudo apt-get install ' "$TESTS/../README.md")
  [ "$(printf '%s\n' "$readme" | wc -l)" -eq 2 ]
  diff <(sed -n 1p <<< "$readme" | words) <(listed "build demo check")
  diff <(sed -n 2p <<< "$readme" | words) \
       <(LC_ALL=C comm -23 <(listed "build demo check long deb fuzz") <(listed "build demo check"))
  # Build-Depends, with debhelper for debhelper-compat, is the package build's use, but for
  # build-essential's g++, make and dpkg-dev, which every Debian build has without naming them.
  awk '/^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, "") } on && /^[^ ]/ && !/^Build-Depends:/ { on = 0 } on' \
    "$TESTS/../debian/control" | tr ',' '\n' | sed -e 's/[(<[].*//' -e 's/ //g' -e '/^$/d' \
    -e 's/^debhelper-compat$/debhelper/' | LC_ALL=C sort > build-depends
  [ -s build-depends ]
  diff build-depends <(listed deb | grep -v -x -e 'g++' -e make -e dpkg-dev)
}

@test "a plain make only builds: the step is never the default goal" {
  run make -n -C "$TESTS/.." BUILD="$BATS_TEST_TMPDIR/build"
  [ "$status" -eq 0 ]
  [[ $output == *"cmake -S"* && $output != *setup.sh* ]]
}
