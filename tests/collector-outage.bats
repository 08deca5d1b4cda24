#!/usr/bin/env bats
# The example's forwarder to a central syslog collector (tests/collector.bash) through an
# outage of 12 s of the collector; a file of its own, so that it runs beside collector.bats.

load collector

@test "a collector away for 12 s, stopped or killed, the forwarder restarted or killed meanwhile: every line arrives but those omrelp held, a crash lost, or fanrelay counted and marked as dropped" {
  outage 12
}
