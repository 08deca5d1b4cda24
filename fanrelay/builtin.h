// fanrelay's own supervisor (builtin.cpp).
#pragma once

#include <sys/types.h>

#include "fanrelay/suite.h"

void keep_arguments(int argc, char **argv);
bool lock_held(const char *name);
// Locks name's directory for the built-in supervisor; the lock's descriptor, or -1, with the
// reason said when say is set.
int lock_directory(const char *name, bool say);
pid_t spawn_builtin(const char *name, int read_end, int lock);
stop_outcome stop_builtin(pid_t pid);
