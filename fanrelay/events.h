// The events that signals bring (events.cpp): the handler raises a flag and writes a byte into
// self_pipe, which wakes the loop; the loop acts on the flags (loop.cpp).
#pragma once

enum class event { stop, rescan, status };

// Makes self_pipe; false when it cannot be made.
bool open_self_pipe();
// Installs the handler and the other dispositions fanrelay needs, and lets its signals
// through.
void install_handlers();
// The read end of self_pipe, for poll.
int event_fd();
// Whether any event waits to be acted on.
bool events_waiting();
// Empties self_pipe, reporting a byte that is no event.
void read_events();
// Whether the event was raised; clears it.
bool take_event(event e);
