// twinfeed program [args ...]: copies standard input to standard output and to a program.
#pragma once

#include <cstddef>
#include <sys/types.h>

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

// program.cpp: the program's end, learnt while the copy waits. A program that ends with a
// status other than 0, or by a signal, ends twinfeed at once with that status.
// Before the fork: the self-pipe and the SIGCHLD handler, and SIGCHLD let through.
void prepare_watch();
// In the child: SIGCHLD's disposition and the signal mask as twinfeed was started with them.
void restore_child_signals();
void watch_program(pid_t pid);
// Waits until fd is ready for events, collecting the program meanwhile if it ends.
void wait_ready_or_end(int fd, short events);
void wait_room_or_end(int fd);
// The program's wait status, once it has ended (collected now, or already).
int wait_program();
// twinfeed's exit status for a wait status: the program's, 255 for a signal.
int exit_status(int status);
