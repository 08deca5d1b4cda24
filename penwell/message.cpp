// Warning and fatal lines. Warnings are also written from the signal handlers, so everything
// here is async-signal-safe: plain write(2), the error text from strerrordesc_np, which
// reads a constant table where strerror may format into a shared buffer, and the number of
// an error outside that table formatted here into a buffer on the stack.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/put_stderr.h"
#include "penwell/penwell.h"

// Writes "Unknown error" and the number, as strerror words an error it has no text for.
static void put_unknown_error(int error) {
  char digits[16];  // a sign and the ten digits of an int, and the terminating zero
  char *p = digits + sizeof digits;
  *--p = '\0';
  unsigned magnitude = error < 0 ? 0u - static_cast<unsigned>(error) : static_cast<unsigned>(error);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (error < 0) *--p = '-';
  put_stderr("Unknown error ");
  put_stderr(p);
}

void warn_sys(const char *message, int error) {
  const char *reason = error == NOT_REGULAR        ? "Not a regular file"
                       : error == LINKED_ELSEWHERE ? "Linked elsewhere by another user"
                                                   : strerrordesc_np(error);
  put_stderr("inkmark: warning: ");
  put_stderr(message);
  put_stderr(": ");
  if (reason != nullptr) {
    put_stderr(reason);
  } else {
    put_unknown_error(error);
  }
  put_stderr("\n");
}

void die(const char *message) {
  put_stderr("inkmark: fatal error: ");
  put_stderr(message);
  put_stderr("\n");
  exit(1);
}
