#!/bin/sh
# run-collector.sh DIR PORT: runs rsyslogd in the foreground as a central syslog collector of
# its own, for the tests and the demo, configured as examples/README.md has it. Its
# configuration, pid file and work directory are in DIR; it listens with imrelp on 127.0.0.1
# only, on PORT (imrelp has no port file: the caller finds a free one), and writes the message
# of every line tagged "myservice" to DIR/received, one line each, before it acknowledges it
# (a direct main queue: nothing it has acknowledged is lost when it is killed). It loads no
# other input (no /dev/log, no kernel log) and keeps the user it was started as. Stop it with
# TERM; started again with the same DIR and PORT, it appends to DIR/received.
set -eu
dir=$(mkdir -p "$1/work" && cd "$1" && pwd)
cat > "$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir/work")
main_queue(queue.type="Direct")
module(load="imrelp")
input(type="imrelp" address="127.0.0.1" port="$2")
template(name="message" type="string" string="%msg%\n")
if \$app-name == "myservice" then {
  action(type="omfile" file="$dir/received" template="message")
}
CONF
# The caller starts it only when the one before has gone: a pid file left by a kill is stale,
# and its pid may since be another process's, which rsyslogd would take for itself running.
rm -f "$dir/rsyslogd.pid"
PATH=$PATH:/usr/sbin
exec rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" < /dev/null
