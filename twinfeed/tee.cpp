// The copy loop: each block goes whole to the program first (while it reads), then to standard
// output, before the next block is read.
//
// Every wait (for input, for room in the program's pipe or on standard output) also watches
// for the program's end, so that a program that fails ends the copy at once, whether input
// is flowing or not. So input is read only once poll has found some, and standard output is
// written only once poll has found room; the program's pipe, which is ours and non-blocking,
// is written first and waited for only when it is full. Standard input and output are
// inherited and may be non-blocking too: there EAGAIN only means "not now", and we wait
// again. Any other failure ends the copy.
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "common/write_whole.h"
#include "twinfeed/twinfeed.h"

bool tee_loop(int pipe_out) {
  static char block[BLOCK_SIZE];
  bool feeding = true;  // until the program stops reading its input
  for (;;) {
    wait_ready_or_end(0, POLLIN);
    ssize_t n = read(0, block, BLOCK_SIZE);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n == 0) return true;
    if (n < 0) return false;
    size_t count = static_cast<size_t>(n);
    // A program that has closed its input or ended makes the write fail with EPIPE: it is fed
    // no more, without a line. Whether that ends the copy is for its status to say, once it
    // has ended: a program that failed ends twinfeed in the next wait; one that read what it
    // wanted (head) has standard output still get all of the input.
    if (feeding) {
      errno = 0;
      if (!write_whole(pipe_out, block, count, wait_room_or_end)) {
        if (errno != EPIPE) err("Error writing to program");
        feeding = false;
      }
    }
    wait_room_or_end(1);
    if (!write_whole(1, block, count, wait_room_or_end)) err("Error writing to standard output");
  }
}
