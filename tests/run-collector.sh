#!/bin/sh
# run-collector.sh DIR: runs rsyslogd in the foreground as a central syslog collector of its
# own, for the tests and the demo. Its configuration, pid file and work directory are in DIR;
# it listens with imtcp on 127.0.0.1 only, on a port that it picks and writes to DIR/port, and
# writes the message of every line tagged "myservice" to DIR/received, one line each. It
# loads no other input (no /dev/log, no kernel log) and keeps the user it was started as.
# Stop it with TERM.
set -eu
dir=$(mkdir -p "$1/work" && cd "$1" && pwd)
cat > "$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir/work")
module(load="imtcp")
input(type="imtcp" address="127.0.0.1" port="0" listenPortFileName="$dir/port")
template(name="message" type="string" string="%msg%\n")
if \$app-name == "myservice" then {
  action(type="omfile" file="$dir/received" template="message")
}
CONF
PATH=$PATH:/usr/sbin
exec rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" < /dev/null
