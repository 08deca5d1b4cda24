// The child's descriptors, set up strictly in this order before the program runs.
#include <unistd.h>

#include "twinfeed/twinfeed.h"

void setup_child(char **argv, const int pipe_fds[2]) {
  if (close(pipe_fds[1]) != 0 || close(0) != 0 || dup2(pipe_fds[0], 0) != 0 ||
      close(pipe_fds[0]) != 0) {
    err("Error setting up pipe as standard input");
  }
  if (close(1) != 0 || dup2(2, 1) != 1) err("Error setting up standard output");
  execvp(argv[0], argv);
  err_arg("Error executing", argv[0]);
}
