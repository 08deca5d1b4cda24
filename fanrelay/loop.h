// The one main loop (loop.cpp): reads, writes, waits, and acts on the events.
#pragma once

// Returns once no more input can come and every logger has been sent what it is owed (or
// given up).
void run_loop();
