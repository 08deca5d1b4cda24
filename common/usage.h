// --help and --version, answered alike by every program of the package.
#pragma once

#include <cstring>
#include <unistd.h>

#include "common/version.h"
#include "common/write_whole.h"

// Writes all of text to standard output, waiting when it is non-blocking and full; false when
// a write fails.
inline bool put_stdout_all(const char *text) { return write_whole(1, text, strlen(text)); }

// When the only argument is exactly "--help" or "--version", writes the program's usage text,
// or "NAME (PACKAGE) VERSION", to standard output and ends the program: status 0, or 1 when
// standard output does not take it all. Any other command line keeps its meaning, so a file
// or a directory of that name is still reached as ./--help, and the call simply returns.
inline void answer_help_or_version(int argc, char **argv, const char *name, const char *usage) {
  if (argc != 2) return;
  bool ok;
  if (strcmp(argv[1], "--help") == 0) {
    ok = put_stdout_all(usage);
  } else if (strcmp(argv[1], "--version") == 0) {
    ok = put_stdout_all(name) && put_stdout_all(" (") && put_stdout_all(PACKAGE_NAME) &&
         put_stdout_all(") ") && put_stdout_all(PACKAGE_VERSION) && put_stdout_all("\n");
  } else {
    return;
  }
  _exit(ok ? 0 : 1);
}
