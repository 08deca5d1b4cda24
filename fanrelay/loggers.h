// The start of a logger (loggers.cpp).
#pragma once

#include "fanrelay/output.h"

void start_logger(output *o);
// Whether o's supervisor, started by fanrelay, runs and listens for its stop.
bool supervisor_running(const output *o);
