// Readiness told to the init that runs fanrelay (readiness.cpp): a READY=1 datagram to
// systemd's NOTIFY_SOCKET and a newline on s6-supervise's notification-fd, once the loggers of
// the first scan run; STOPPING=1 when the stop begins.
#pragma once

// In the directory fanrelay was started in, before it enters another: takes NOTIFY_SOCKET out
// of the environment and notes its address, and takes over the notification-fd descriptor
// (close-on-exec from now on).
void prepare_readiness();
// After the first scan: notes the loggers it started, whose supervisors readiness waits for.
void await_readiness();
// Tells the init that fanrelay is ready once every logger awaited has its supervisor running
// (or has none any more); a look at most every few milliseconds. Nothing once told.
void check_readiness();
// poll's timeout in milliseconds until the next look, or -1 when nothing is awaited.
int readiness_timeout();
// Tells systemd that the stop has begun; what was awaited is awaited no more.
void tell_stopping();
