// The status report that SIGUSR1 asks for (status.cpp).
#pragma once

#include <cstddef>

// Where standard input stands: read, its writer gone while its last bytes are still read, or
// read no more.
enum class input_state { open, hung_up, ended };

// Writes a logger's name as a token of the report into buf; returns the length.
size_t quote_name(const char *name, char *buf, size_t room);
void report_status(input_state input);
