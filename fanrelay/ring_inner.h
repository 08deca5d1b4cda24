// What the delivery unit's two files (ring.cpp and zero_copy.cpp) share and nobody else calls.
#pragma once

#include "fanrelay/output.h"

// Closes an output's pipe, if it has one: what it was still owed is lost to it.
void close_pipe(output *o);
