# A systemd of the test's own: Debian's systemd run as process 1 of private namespaces (pid,
# mount with private propagation, network, uts, ipc, cgroup), with the test's unit files as its
# only units, driven with systemctl through nsenter, and ended with "systemctl exit". Its
# process 1 (tests/systemd-init.sh) gives it a view of the machine of its own: its own /run,
# /tmp and /dev, the host read-only, no capability that reaches beyond the namespaces.
#
# Guards kept throughout: systemd is never asked to power off (exit is the way out); only this
# test's namespace's process 1 is ever killed, by its number on the host, which ends every
# process of the namespace; and the child cgroup it ran in is removed at the end. Each test has
# a cgroup and folders of its own, so that tests run side by side do not collide.
#
# The test's folder SD_WORK appears inside as /run/t: its units/ holds the unit files.

# need_systemd: a skip, with the reason, unless a systemd of the test's own can run here.
need_systemd() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (systemd in namespaces of the test's own)"
  if [ ! -x /lib/systemd/systemd ] || ! command -v systemctl > /dev/null; then
    skip "systemd is not installed (Debian package systemd)"
  fi
  local c
  for c in unshare nsenter setpriv; do
    command -v $c > /dev/null || skip "$c is not installed (Debian package util-linux)"
  done
  command -v script > /dev/null || skip "script is not installed (Debian package bsdutils)"
  # A hybrid host keeps cgroup2 beside the v1 hierarchies; a host with cgroup2 alone has it at
  # /sys/fs/cgroup. Either way the test's cgroup is a child of that root.
  if [ "$(stat -fc %T /sys/fs/cgroup/unified 2> /dev/null)" = cgroup2fs ]; then
    SD_CGROUP_ROOT=/sys/fs/cgroup/unified
  elif [ "$(stat -fc %T /sys/fs/cgroup 2> /dev/null)" = cgroup2fs ]; then
    SD_CGROUP_ROOT=/sys/fs/cgroup
  else
    skip "no cgroup2 file system at /sys/fs/cgroup/unified or /sys/fs/cgroup"
  fi
  [ -w "$SD_CGROUP_ROOT" ] || skip "$SD_CGROUP_ROOT is read-only here: no cgroup of the test's own"
  SD_WORK=$BATS_TEST_TMPDIR/sd
  mkdir -p "$SD_WORK/units" "$SD_WORK/empty"
  base_units
}

# base_units: the few targets and the one service that systemd needs to boot and to exit.
base_units() {
  local u=$SD_WORK/units
  printf '[Unit]\nDescription=System Initialization\nDefaultDependencies=no\nConflicts=shutdown.target\nBefore=shutdown.target\n' > "$u/sysinit.target"
  printf '[Unit]\nDescription=Sockets\n' > "$u/sockets.target"
  printf '[Unit]\nDescription=Basic System\nRequires=sysinit.target\nWants=sockets.target\nAfter=sysinit.target sockets.target\n' > "$u/basic.target"
  printf '[Unit]\nDescription=Default\nRequires=basic.target\nAfter=basic.target\nAllowIsolate=yes\n' > "$u/default.target"
  printf '[Unit]\nDescription=Multi-User\nRequires=basic.target\nAfter=basic.target\n' > "$u/multi-user.target"
  printf '[Unit]\nDescription=Shutdown\nDefaultDependencies=no\nRefuseManualStart=yes\n' > "$u/shutdown.target"
  printf '[Unit]\nDescription=Unmount\nDefaultDependencies=no\nRefuseManualStart=yes\n' > "$u/umount.target"
  printf '[Unit]\nDescription=Final\nDefaultDependencies=no\nRefuseManualStart=yes\nAfter=shutdown.target umount.target\n' > "$u/final.target"
  printf '[Unit]\nDescription=Exit\nDefaultDependencies=no\nRequires=systemd-exit.service\nAfter=systemd-exit.service\nAllowIsolate=yes\n' > "$u/exit.target"
  printf '[Unit]\nDescription=Exit\nDefaultDependencies=no\nRequires=shutdown.target umount.target final.target\nAfter=shutdown.target umount.target final.target\nSuccessAction=exit-force\n' > "$u/systemd-exit.service"
}

# descendants PID: every process below PID.
descendants() {
  local c children
  children=$(cat /proc/"$1"/task/*/children 2> /dev/null)
  for c in $children; do
    echo "$c"
    descendants "$c"
  done
}

# namespace_init: SD_PID, the host's number of the namespace's process 1 below the launcher.
namespace_init() {
  local p
  for p in $(descendants "$SD_LAUNCHER"); do
    if awk '/^NSpid:/ { exit !(NF == 3 && $3 == 1) }' "/proc/$p/status" 2> /dev/null; then
      SD_PID=$p
      return 0
    fi
  done
  return 1
}

# sd_boot: systemd started on SD_WORK/units, and waited for until it is running.
sd_boot() {
  SD_CGROUP=$SD_CGROUP_ROOT/fanrelay-test-$$-$BATS_TEST_NUMBER
  mkdir "$SD_CGROUP"
  local host_mntns
  host_mntns=$(readlink /proc/self/ns/mnt)
  # The subshell moves itself into the test's cgroup, which the cgroup namespace then has as
  # its root; systemd needs a terminal for its console, which script(1) gives it.
  (
    echo "$BASHPID" > "$SD_CGROUP/cgroup.procs"
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin container=fanrelay-test \
      SD_WORK="$SD_WORK" SD_HOST_MNTNS="$host_mntns" SYSTEMD_UNIT_PATH=/run/t/units \
      SYSTEMD_GENERATOR_PATH=/run/t/empty SYSTEMD_ENVIRONMENT_GENERATOR_PATH=/run/t/empty \
      setpriv --pdeathsig KILL script -qfec "exec setpriv --pdeathsig KILL unshare --pid --fork \
        --kill-child --mount --propagation private --mount-proc --net --uts --ipc --cgroup \
        $TESTS/systemd-init.sh" "$SD_WORK/console.log"
  ) < /dev/null > "$SD_WORK/launch.log" 2>&1 &
  SD_LAUNCHER=$!
  wait_for namespace_init || { cat "$SD_WORK/launch.log"; return 1; }
  wait_for sd_running || { tail -n 40 "$SD_WORK/console.log"; return 1; }
}

sd_running() { [ "$(sctl is-system-running 2> /dev/null)" = running ]; }

# nsx COMMAND...: COMMAND inside the namespaces, within a generous deadline.
nsx() {
  timeout 60 nsenter -t "$SD_PID" -m -p -n -u -i -- env SYSTEMD_COLORS=0 SYSTEMD_PAGER= "$@"
}
sctl() { nsx systemctl --no-pager "$@"; }

# sd_show UNIT PROPERTY: one property of a unit.
sd_show() { sctl show -P "$2" "$1"; }

# unit_processes UNIT: the processes in the unit's cgroup, seen from the host.
unit_processes() {
  local procs=$SD_CGROUP/system.slice/$1/cgroup.procs
  [ -e "$procs" ] || return 0
  cat "$procs"
}

# sd_exit: systemd asked to exit (never to power off), and waited for.
sd_exit() {
  sctl exit 0 2> /dev/null || true
  WAIT_SECONDS=60 wait_for ended "$SD_LAUNCHER"
  wait "$SD_LAUNCHER" || true
  SD_LAUNCHER=
}

# sd_cleanup: for teardown. A namespace still there is ended by its process 1 (ours, by its
# number on the host; that ends every process in it); the test's cgroup is removed.
sd_cleanup() {
  if [ -n "${SD_LAUNCHER:-}" ] && ! ended "$SD_LAUNCHER"; then
    [ -n "${SD_PID:-}" ] && kill -KILL "$SD_PID" 2> /dev/null
    WAIT_SECONDS=10 wait_for ended "$SD_LAUNCHER"
    kill -KILL "$SD_LAUNCHER" 2> /dev/null
    wait "$SD_LAUNCHER" 2> /dev/null
  fi
  if [ -n "${SD_CGROUP:-}" ] && [ -d "$SD_CGROUP" ]; then
    WAIT_SECONDS=10 wait_for cgroup_empty "$SD_CGROUP"
    find "$SD_CGROUP" -depth -type d -exec rmdir {} + 2> /dev/null
  fi
  return 0
}

cgroup_empty() { [ -z "$(find "$1" -name cgroup.procs -exec cat {} + 2> /dev/null)" ]; }
