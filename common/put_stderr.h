// One piece of a diagnostic line, shared by every program that writes one.
#pragma once

#include <cstring>
#include <unistd.h>

// Writes text to descriptor 2 with one unbuffered write(2). Its result is ignored: there is
// nowhere left to report a failure to. Only strlen and write, so a signal handler may call it.
inline void put_stderr(const char *text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}
