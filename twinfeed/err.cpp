// Error lines: the prefix, the message (and its argument), a newline; then exit status 1.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "twinfeed/twinfeed.h"

static void put_stderr(const char *text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

void err_arg(const char *message, const char *arg) {
  put_stderr("twinfeed: Error: ");
  put_stderr(message);
  put_stderr(arg);
  put_stderr("\n");
  _exit(1);
}

void err(const char *message) { err_arg(message, ""); }
