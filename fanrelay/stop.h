// The drain and the stop of every logger at the end (stop.cpp).
#pragma once

#include "fanrelay/output.h"

// Keeps the pipe that set_pipe_aside handed out for o, for the drain.
void keep_for_drain(output *o, int fd);
// Closes the pipe kept for o, before its record is freed.
void release_drain(output *o);
void wait_loggers_drained();
void stop_all_loggers();
