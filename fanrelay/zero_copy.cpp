// Zero-copy delivery to the loggers that keep up. While standard input is an ordinary pipe
// that holds at least a page, every logger that has caught up is given the bytes that the
// next read will take, straight from the input pipe by tee(2): it copies page references, not
// bytes, and consumes nothing. The read then stores the same bytes in the ring as it always
// does, and each such logger's position moves past what tee gave it. The ring still keeps
// every byte read, so the loggers that are behind (sent by write, as always), the check of
// the last byte, the stall watch, the drain and the stop see no difference.
//
// The invariant. A logger has caught up when its position is ring_head: it has been sent
// every byte read so far, so the next bytes it is owed are the first ones in the input pipe,
// the very bytes that the next read stores from ring_head on. tee gives it k of them and
// leaves them in the pipe, so for a moment the logger is k bytes ahead of the ring. The read
// that follows, with no event handled in between, takes exactly as many bytes as the largest
// tee took: they are all still in the pipe, since tee consumes nothing and fanrelay is the
// pipe's only reader. No tee asks for more than read_size(), the room from ring_head up to
// the end of ring_buf, so those bytes land in one run from the old ring_head, and the
// position of a logger that took k becomes the old ring_head + k, inside the ring again;
// whatever the read took beyond k is sent to it by write as to any other. The read takes no
// more than the largest tee: what the writer has added to the pipe since is left there for
// the next round's tees, rather than written to every logger.
//
// The calls of a round. While the reads fill their request, input most likely waits, and each
// round is a tee per logger that has caught up and a read: the tee asks the whole room and
// takes what there is. Only after a read came up short (the loop has waited in poll since)
// does FIONREAD tell how much waits, and below a page no tee is made.
//
// Sole reader: should another process read the same pipe, the bytes tee gave would not be
// those the read stores. A read that comes up short of the largest tee can only mean that,
// and turns the path off for good; nothing can detect a thief that leaves enough behind, so
// fanrelay(1) says that the path holds only while fanrelay is its input's only reader.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fanrelay/ring.h"
#include "fanrelay/ring_inner.h"

bool zero_copy;
// The path has ended for good: another reader of the pipe, or a system that cannot tee
// between these descriptors.
static bool tee_ended;

// Only an ordinary pipe: a file, a socket or a terminal cannot be tee'd from, and a
// packet-mode pipe (O_DIRECT) returns one packet a read. Into a few loggers the copying path
// is the faster one, as measured with the benchmarks: up to COPIED_LOGGERS_TWO of them on two
// processors (or one), up to COPIED_LOGGERS_MANY on more, where every stage of the pipeline
// runs on a core of its own and each tee wakes a logger on another core. With more loggers
// the copies that tee saves weigh more.
constexpr int COPIED_LOGGERS_TWO = 2;
constexpr int COPIED_LOGGERS_MANY = 3;

void choose_zero_copy(unsigned processors) {
  zero_copy = false;
  measure_input_pipe();
  if (tee_ended) return;
  const char *setting = getenv("FANRELAY_ZERO_COPY");
  if (setting != nullptr && strcmp(setting, "0") == 0) return;
  struct stat st;
  if (fstat(input_fd(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int flags = fcntl(input_fd(), F_GETFL);
  if (flags == -1 || (flags & O_DIRECT) != 0) return;
  if (setting == nullptr || strcmp(setting, "1") != 0) {
    int piped = 0;
    for (const output *o = outputs; o != nullptr; o = o->link) piped += o->pipe_fd != -1;
    if (piped != 0 && piped <= (processors > 2 ? COPIED_LOGGERS_MANY : COPIED_LOGGERS_TWO)) return;
  }
  zero_copy = true;
}

static void end_zero_copy() {
  zero_copy = false;
  tee_ended = true;
}

namespace {

// The bytes waiting in standard input; 0 when that cannot be told.
uint32_t input_waiting() {
  int n = 0;
  if (ioctl(input_fd(), FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<uint32_t>(n);
}

// Whether o is owed nothing before the next byte of the input and its pipe may take bytes. A
// lossy logger that has been skipped ahead is owed its marker line first, and perhaps the rest
// of a line to drop: it goes by the ring until its gap has closed.
bool caught_up(const output *o) {
  return o->pipe_fd != -1 && !o->pos.known_full && o->pos.send_pos == ring_head &&
         !o->gap.open && !o->gap.dropping_line;
}

// Gives o up to count bytes from the front of standard input by tee; tells how many. A pipe
// with no reader is closed as a write closes it; a system that cannot tee between these
// descriptors ends the path for good.
uint32_t tee_to(output *o, uint32_t count) {
  ssize_t n = tee(input_fd(), o->pipe_fd, count, SPLICE_F_NONBLOCK);
  if (n > 0) return static_cast<uint32_t>(n);
  if (n == -1 && errno == EPIPE) {
    close_pipe(o);
  } else if (n == -1 && (errno == EINVAL || errno == ENOSYS || errno == EPERM)) {
    end_zero_copy();
  }
  return 0;
}

}  // namespace

// The loop's read of standard input: the tees to the loggers that have caught up, then the
// reads of exactly what the largest tee gave, then those loggers' positions moved past what
// tee gave them (send_outputs counts that as their progress). Tells what read_input would:
// the bytes read, 0 for none, -1 at the end; and in *asked what was asked of the pipe.
ssize_t tee_and_read(bool flowing, uint32_t *asked) {
  uint32_t count = read_size();
  *asked = count;
  if (!zero_copy) return read_input();
  uint32_t head = ring_head;
  uint32_t most = 0;
  bool looked = false;
  for (output *o = outputs; o != nullptr && zero_copy; o = o->link) {
    if (!caught_up(o)) continue;
    if (!looked) {
      looked = true;
      // Below a page a tee is not worth its pipe slot: writes of a few bytes share pages.
      if (!flowing) {
        uint32_t waiting = input_waiting();
        if (waiting < count) count = waiting;
      }
      if (count < ZERO_COPY_MIN) break;
    }
    o->pos.tee_given = tee_to(o, count);
    if (o->pos.tee_given > most) most = o->pos.tee_given;
  }
  if (most == 0) return read_input();

  *asked = count;
  ssize_t total = 0;
  while (total < static_cast<ssize_t>(most)) {
    ssize_t n = read_up_to(most - static_cast<uint32_t>(total));
    if (n <= 0) {
      if (total == 0) total = n;
      break;
    }
    total += n;
  }

  uint32_t got = total > 0 ? static_cast<uint32_t>(total) : 0;
  if (got < most) end_zero_copy();  // someone else reads the pipe
  for (output *o = outputs; o != nullptr; o = o->link) {
    uint32_t &given = o->pos.tee_given;
    if (given == 0) continue;
    if (given > got) given = got;
    if (given == 0) continue;
    o->pos.send_pos = head + given;
    o->accounts.taken += given;  // while input is read, the ring holds no byte of fanrelay's own
    o->pos.line_open = ring_buf[ring_index(head) + given - 1] != '\n';
  }
  return total;
}
