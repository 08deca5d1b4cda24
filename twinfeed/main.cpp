// twinfeed: runs a program and feeds it a copy of standard input, and exits with its status.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "common/standard_descriptors.h"
#include "common/usage.h"
#include "twinfeed/twinfeed.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: twinfeed program [args ...]\n"
    "Copies standard input to standard output and to program's standard input;\n"
    "program's standard output goes to standard error. Exits with program's\n"
    "status, 255 when a signal ended it. A program that fails (a status other\n"
    "than 0, or a signal) ends twinfeed as soon as it has ended, with standard\n"
    "output cut short, so that a supervisor starts the pair again; one that\n"
    "exits 0 ends nothing, and standard output gets all of the input.\n"
    "  program            the program to run, searched on PATH unless it has a /\n"
    "  args               passed on to program as they are\n"
    "  SIGCHLD            caught in twinfeed alone, to learn of program's end\n"
    "  SIGPIPE            ignored in twinfeed alone\n"
    "  --help, --version  as the only argument: this text, or the version\n";

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "twinfeed", USAGE);
  open_standard_descriptors();
  if (argc < 2) err("usage: twinfeed program [args ...]");
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) err("Could not create pipe");
  // Our end only is non-blocking (the program's is a file of its own): a program that neither
  // reads nor ends must not keep us from seeing its end.
  int flags = fcntl(pipe_fds[1], F_GETFL);
  if (flags == -1 || fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    err("Could not create pipe");
  }

  // SIGCHLD is caught from before the fork: a program that ends at once must not be lost
  // (started with SIGCHLD ignored, the kernel would even collect it for us, and the final wait
  // would fail). The child gives back the disposition and the mask the tool was started with.
  prepare_watch();
  pid_t pid = fork();
  if (pid == -1) err("Could not fork");
  if (pid == 0) {
    restore_child_signals();
    setup_child(argv + 1, pipe_fds);
  }
  watch_program(pid);

  // Only here, in the tool: the program keeps the dispositions the tool was started with.
  signal(SIGPIPE, SIG_IGN);
  close(pipe_fds[0]);

  bool read_ok = tee_loop(pipe_fds[1]);
  if (close(pipe_fds[1]) != 0) err("Error closing output pipe");
  int status = wait_program();
  // A failed read is not the end of the input: the program has been given its end of input
  // and waited for, so that it is not left behind, and the copy is reported as cut short.
  if (!read_ok) err("Error reading standard input");
  return exit_status(status);
}
