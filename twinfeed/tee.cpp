// The copy loop: each block goes whole to the program first (while it reads), then to standard
// output, before the next block is read.
//
// Standard input and output are inherited, and may be non-blocking (a terminal or a pipe a
// previous program left so, or a parent's choice). There EAGAIN only means "not now": we
// wait with poll(2) and go on, and the part of a block that a non-blocking descriptor did
// not take (it takes what fits) is written once it has room. Any other failure ends the
// copy.
//
// A block is larger than PIPE_BUF, so even a blocking pipe may take it in parts: a write
// that has moved some bytes returns early when a signal stops or interrupts us (Ctrl-Z and
// fg, a tracer), or when the reader leaves mid-block. The rest is simply written next; a
// reader that has gone fails that next write.
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "twinfeed/twinfeed.h"

// Waits until fd is ready for events.
static void wait_ready(int fd, short events) {
  pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) == -1 && errno == EINTR) {
  }
}

static bool would_block(ssize_t result) {
  return result == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Writes all count bytes to fd; false when a write fails or takes nothing.
static bool write_block(int fd, const char *block, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, block + done, count - done);
    if (would_block(n)) {
      wait_ready(fd, POLLOUT);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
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
      if (!write_block(pipe_out, block, count)) {
        if (errno != EPIPE) err("Error writing to program");
        feeding = false;
      }
    }
    if (!write_block(1, block, count)) err("Error writing to standard output");
  }
}
