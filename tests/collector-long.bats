#!/usr/bin/env bats
# The example's forwarder to a central syslog collector (tests/collector.bash) through a
# minute-long outage of the collector.

load collector

@test "a collector away for a minute, stopped or killed, the forwarder restarted or killed meanwhile: every line arrives but those omrelp held, a crash lost, or fanrelay counted and marked as dropped" {
  outage 60
}
