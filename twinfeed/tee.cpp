// The copy loop: each block goes whole to the program first (while it reads), then to standard
// output, before the next block is read.
//
// Standard input and output are inherited, and may be non-blocking: where a read or a write
// is refused for now (EAGAIN), we wait with poll(2) and go on. Any other failure ends the
// copy.
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "common/write_whole.h"
#include "twinfeed/twinfeed.h"

static bool would_block(ssize_t result) {
  return result == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool tee_loop(int pipe_out) {
  static char block[BLOCK_SIZE];
  bool feeding = true;  // until the program stops reading its input
  for (;;) {
    ssize_t n = read(0, block, BLOCK_SIZE);
    if (would_block(n)) {
      wait_ready(0, POLLIN);
      continue;
    }
    if (n == 0) return true;
    if (n < 0) return false;
    size_t count = static_cast<size_t>(n);
    // A program that has closed its input or ended makes the write fail with EPIPE. That is
    // the program's business, and its status tells what happened: it is fed no more, without
    // a line, and standard output still gets all of the input. Whether the program went before
    // or after a block reached it is then a matter of timing that changes nothing.
    if (feeding) {
      errno = 0;
      if (!write_whole(pipe_out, block, count)) {
        if (errno != EPIPE) err("Error writing to program");
        feeding = false;
      }
    }
    if (!write_whole(1, block, count)) err("Error writing to standard output");
  }
}
