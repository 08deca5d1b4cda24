// twinfeed program [args ...]: copies standard input to standard output and to a program.
#pragma once

#include <cstddef>

// A pipe's default capacity: one read and two writes copy a whole pipe's worth of bytes.
constexpr size_t BLOCK_SIZE = 65536;

// err.cpp: one "twinfeed: Error: " line on standard error, then exit status 1.
[[noreturn]] void err(const char *message);
[[noreturn]] void err_arg(const char *message, const char *arg);

// child.cpp: in the child, the pipe becomes standard input, standard error doubles as
// standard output, and the program is executed.
[[noreturn]] void setup_child(char **argv, const int pipe_fds[2]);

// tee.cpp: copies standard input to the pipe (until the program stops reading) and to standard
// output until the input ends. Returns false when reading standard input failed.
bool tee_loop(int pipe_out);
