// twinfeed: runs a program and feeds it a copy of standard input, and exits with its status.
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "common/standard_descriptors.h"
#include "common/usage.h"
#include "twinfeed/twinfeed.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: twinfeed program [args ...]\n"
    "Copies standard input to standard output and to program's standard input;\n"
    "program's standard output goes to standard error. Exits with program's\n"
    "status, 255 when a signal ended it.\n"
    "  program            the program to run, searched on PATH unless it has a /\n"
    "  args               passed on to program as they are\n"
    "  signals            none is caught; SIGPIPE is ignored in twinfeed alone\n"
    "  --help, --version  as the only argument: this text, or the version\n";

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "twinfeed", USAGE);
  open_standard_descriptors();
  if (argc < 2) err("usage: twinfeed program [args ...]");
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) err("Could not create pipe");

  // SIGCHLD gets its default before the fork: started with it ignored, we would otherwise
  // lose a program that ends at once to the kernel, and the final wait would fail. The child
  // gives it back, so that the program keeps the dispositions the tool was started with.
  struct sigaction chld_default = {}, chld_started_with;
  chld_default.sa_handler = SIG_DFL;
  sigemptyset(&chld_default.sa_mask);
  sigaction(SIGCHLD, &chld_default, &chld_started_with);
  pid_t pid = fork();
  if (pid == -1) err("Could not fork");
  if (pid == 0) {
    sigaction(SIGCHLD, &chld_started_with, nullptr);
    setup_child(argv + 1, pipe_fds);
  }

  // Only here, in the tool: the program keeps the dispositions the tool was started with.
  signal(SIGPIPE, SIG_IGN);
  close(pipe_fds[0]);

  bool read_ok = tee_loop(pipe_fds[1]);
  if (close(pipe_fds[1]) != 0) err("Error closing output pipe");
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) err("Error waiting for program to exit");
  // A failed read is not the end of the input: the program has been given its end of input
  // and waited for, so that it is not left behind, and the copy is reported as cut short.
  if (!read_ok) err("Error reading standard input");
  if ((status & 0x7f) != 0) return 255;
  return (status >> 8) & 0xff;
}
