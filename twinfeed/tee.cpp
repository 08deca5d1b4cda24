// The copy loop: each block goes whole to the program first, then to standard output, before
// the next block is read. A short write counts as a failure.
#include <unistd.h>

#include "twinfeed/twinfeed.h"

bool tee_loop(int pipe_out) {
  static char block[BLOCK_SIZE];
  for (;;) {
    ssize_t n = read(0, block, BLOCK_SIZE);
    if (n == 0) return true;
    if (n < 0) return false;
    if (write(pipe_out, block, static_cast<size_t>(n)) != n) err("Error writing to program");
    if (write(1, block, static_cast<size_t>(n)) != n) err("Error writing to standard output");
  }
}
