// The program's end, learnt while the copy waits, so that a program that fails ends twinfeed
// at once and its supervisor can start the pair again.
//
// SIGCHLD is caught by a handler that only writes a byte into a self-pipe, and every wait of
// the copy (for input, for room in the program's pipe, for room on standard output) watches
// that pipe in its poll beside the descriptor it waits for. A write refused with EPIPE does
// not tell: the program may have closed its input and go on, and its exit may not yet be
// collectable when the write fails. Only its collected status tells.
//
// The handler is installed without SA_RESTART: a write to a blocking standard output that
// waits for room when the program ends returns early, and the copy looks at the pipe.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/write_whole.h"
#include "twinfeed/twinfeed.h"

namespace {

// Read end [0] watched by the copy's waits, write end [1] written by the handler; both
// non-blocking and closed on exec.
int chld_pipe[2];
pid_t program;
bool running;  // the program has not been collected yet
int program_status;
struct sigaction chld_started_with;
sigset_t mask_started_with;

// The SIGCHLD handler: a wake-up for whichever wait runs, and nothing else.
void on_chld(int) {
  int saved = errno;
  char byte = 0;
  ssize_t r = write(chld_pipe[1], &byte, 1);  // a full pipe already holds a wake-up
  (void)r;
  errno = saved;
}

// Collects the program if it has ended. A status other than 0, or a signal, ends twinfeed
// here with that status: nothing more is copied.
void collect() {
  char bytes[64];
  while (read(chld_pipe[0], bytes, sizeof bytes) > 0) {
  }
  pid_t r;
  do {
    r = waitpid(program, &program_status, WNOHANG);
  } while (r == -1 && errno == EINTR);
  if (r == 0) return;
  if (r != program) err("Error waiting for program to exit");
  running = false;
  if (program_status != 0) _exit(exit_status(program_status));
}

}  // namespace

// Before the fork: the self-pipe, the handler, and SIGCHLD let through.
void prepare_watch() {
  if (pipe2(chld_pipe, O_CLOEXEC | O_NONBLOCK) != 0) err("Could not create pipe");
  struct sigaction sa = {};
  sa.sa_handler = on_chld;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, &chld_started_with);
  // Started with SIGCHLD blocked (a mask is inherited across exec), we would never hear of
  // the program's end.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &chld, &mask_started_with);
}

// In the child, before the program runs: SIGCHLD as the tool found it, and the mask.
void restore_child_signals() {
  sigaction(SIGCHLD, &chld_started_with, nullptr);
  sigprocmask(SIG_SETMASK, &mask_started_with, nullptr);
}

// From now on the waits collect pid when it ends.
void watch_program(pid_t pid) {
  program = pid;
  running = true;
}

// poll(2) on fd and the self-pipe until fd is ready; a program collected with status 0 is
// watched no more.
void wait_ready_or_end(int fd, short events) {
  while (running) {
    pollfd p[2] = {{fd, events, 0}, {chld_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) == -1) {
      if (errno == EINTR) continue;
      return;  // the read or write that follows meets what is wrong
    }
    if (p[1].revents != 0) {
      collect();
      continue;
    }
    return;
  }
  wait_ready(fd, events);
}

// write_whole's wait, for the program's pipe and standard output.
void wait_room_or_end(int fd) { wait_ready_or_end(fd, POLLOUT); }

// The final wait, at the end of the input, unless the program was collected before.
int wait_program() {
  if (running) {
    pid_t r;
    do {
      r = waitpid(program, &program_status, 0);
    } while (r == -1 && errno == EINTR);
    if (r != program) err("Error waiting for program to exit");
    running = false;
  }
  return program_status;
}

// The program's exit status, or 255 when a signal ended it.
int exit_status(int status) {
  if ((status & 0x7f) != 0) return 255;  // ended by a signal
  return (status >> 8) & 0xff;
}
