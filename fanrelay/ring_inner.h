// What the delivery unit's two files (ring.cpp and zero_copy.cpp) share and nobody else calls.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "fanrelay/output.h"

// Closes an output's pipe, if it has one: what it was still owed, and every byte read from now
// on, is lost to it.
void close_pipe(output *o);
// One read from standard input into the ring of at most count bytes (no more than read_size()
// gives): what read_input tells.
ssize_t read_up_to(uint32_t count);
// Notes the input pipe's size, the most a read asks for.
void measure_input_pipe();
