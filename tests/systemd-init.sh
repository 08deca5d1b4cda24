#!/bin/bash
# Process 1 of the private namespaces that tests/systemd.bash makes (pid, mount, network, uts,
# ipc, cgroup): it builds a view of the machine of the test's own, in this mount namespace
# alone, and executes Debian's systemd in it, with the test's unit files as its only units.
# The test's folder (SD_WORK) appears at /run/t; systemd's console is the terminal that script(1)
# gave us.
set -eu
say() { echo "systemd-init: $*" >&2; }

# Never on the host: process 1 of a new PID namespace, in a mount namespace of its own.
[ "$$" = 1 ] || { say "not process 1 of a new PID namespace: refused"; exit 1; }
if [ -z "${SD_HOST_MNTNS:-}" ] || [ "$(readlink /proc/self/ns/mnt)" = "$SD_HOST_MNTNS" ]; then
  say "still in the host's mount namespace: refused"
  exit 1
fi
work=${SD_WORK:?}

# Nothing propagates back to the host, so that what systemd unmounts at its end is our copy.
mount --make-rprivate /

mount -t tmpfs -o mode=755,nosuid,nodev,size=64m tmpfs /run
mkdir -p /run/t
mount --bind "$work" /run/t
mkdir -p /run/t/empty
console=$(tty) || { say "standard input is not a terminal (run under script(1))"; exit 1; }
touch /run/console
mount --bind "$console" /run/console

mount -t tmpfs -o mode=1777,nosuid,nodev,size=64m tmpfs /tmp
mount -t tmpfs -o mode=1777,nosuid,nodev,size=64m tmpfs /var/tmp

# A /dev of our own: the host's devtmpfs is shared by every namespace.
mount -t tmpfs -o mode=755,nosuid,size=4m tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mkdir -m 755 /dev/pts /dev/shm /dev/mqueue
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
touch /dev/console
mount --bind /run/console /dev/console
umount /run/console
rm -f /run/console

# cgroup2 rooted at the test's own cgroup (the cgroup namespace begins there).
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup

# The host seen read-only, one mount at a time ("bind,ro": never the file system itself): systemd
# raises fs.file-max and fs.nr_open through /proc/sys.
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -o remount,bind,ro /sys
mount -o remount,bind,ro /

hostname fanrelay-test

# No capability whose effects reach beyond the namespaces: systemd loads kernel modules at
# boot, and would set the clock. CAP_SYS_BOOT stays: in a child PID namespace reboot(2) ends the
# namespace alone.
drop=-sys_module,-sys_time,-sys_rawio,-syslog,-mac_admin,-mac_override,-wake_alarm,-block_suspend
drop=$drop,-sys_pacct,-audit_control,-audit_read
exec setpriv --bounding-set "$drop" -- /lib/systemd/systemd --system \
  --log-target=console --log-level=info --log-color=no --log-time=yes \
  --show-status=no --default-standard-output=tty --default-standard-error=tty \
  --unit=default.target
