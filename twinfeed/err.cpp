// Error lines: the prefix, the message (and its argument), a newline; then exit status 1.
#include <unistd.h>

#include "common/put_stderr.h"
#include "twinfeed/twinfeed.h"

void err_arg(const char *message, const char *arg) {
  put_stderr("twinfeed: Error: ");
  put_stderr(message);
  put_stderr(arg);
  put_stderr("\n");
  _exit(1);
}

void err(const char *message) { err_arg(message, ""); }
