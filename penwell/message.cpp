// Warning and fatal lines. Warnings are also written from the signal handlers, so everything
// here is async-signal-safe: plain write(2), and the error text from strerrordesc_np, which
// reads a constant table where strerror may format into a shared buffer.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "penwell/penwell.h"

void put_stderr(const char *text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

void warn_sys(const char *message, int error) {
  const char *reason = strerrordesc_np(error);
  put_stderr("inkmark: warning: ");
  put_stderr(message);
  put_stderr(": ");
  put_stderr(reason != nullptr ? reason : "Unknown error");
  put_stderr("\n");
}

void die(const char *message) {
  put_stderr("inkmark: fatal error: ");
  put_stderr(message);
  put_stderr("\n");
  exit(1);
}
