// The shared ring. Every byte read is stored once; each output keeps its own position in it,
// and the output furthest behind sets ring_tail, so the slowest logger paces the input.
//
// One slot always stays empty: ring_head == ring_tail must mean "empty", so a full ring holds
// RING_SIZE - 1 bytes. When every output has caught up the ring starts again at index 0, so
// that the next read can take a long contiguous run.
//
// A lossy output never holds the ring back: when the ring is full while input is read and
// lossy outputs lie behind every lossless one, they are skipped ahead (skip_lossy below), so
// that the input flows at the pace of the slowest lossless output, or freely with none.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

char ring_buf[RING_SIZE];
uint32_t ring_head;
uint32_t ring_tail;
int input_done;
output *outputs;
bool tail_deferred;
uint64_t bytes_read;
bool drop_news;
int enlarged_pipes;

// The last byte read from standard input; a newline before any input, so that empty input
// owes no newline.
static char last_input_byte = '\n';
// Whether the byte before ring_head is the newline that end_last_line added: fanrelay's own,
// not an input byte, so that it counts neither as taken nor as dropped.
static bool own_last_byte;

output *new_output(const char *name, uint64_t inode) {
  output *o = static_cast<output *>(malloc(sizeof(output)));
  char *copy = strdup(name);
  if (o == nullptr || copy == nullptr) {
    free(o);
    free(copy);
    err_arg("Out of memory for reader ", name);
    return nullptr;
  }
  o->inode = inode;
  o->name = copy;
  o->logger_pid = 0;
  o->pipe_fd = -1;
  o->send_pos = ring_head;
  o->seen = 0;
  o->writable = 1;
  o->last_progress = 0;
  o->held_seen = -1;
  o->drain_fd = -1;
  o->stalled_since = 0;
  o->stall_reported = 0;
  o->start_reported = 0;
  o->read_base = bytes_read;
  o->taken = 0;
  o->dropped = 0;
  o->lossy = 0;
  o->pipe_enlarged = 0;
  o->line_open = 0;
  o->dropping_line = 0;
  o->gap_open = 0;
  o->cut_line = 0;
  o->gap_bytes = 0;
  o->gap_lines = 0;
  o->gaps = 0;
  o->gap_news = 0;
  o->unsaid_bytes = 0;
  o->fell_reported = 0;
  o->caught_reported = 0;
  o->teed = 0;
  o->link = outputs;
  outputs = o;
  return o;
}

void free_output(output *o) {
  close_pipe(o);
  if (o->drain_fd != -1) {
    close(o->drain_fd);
    if (o->pipe_enlarged) enlarged_pipes--;  // it was set aside enlarged
    o->pipe_enlarged = 0;
  }
  free(o->name);
  free(o);
}

// Closes an output's pipe, if it has one: what it was still owed is lost to it, and an
// enlarged pipe no longer counts.
void close_pipe(output *o) {
  if (o->pipe_fd == -1) return;
  o->dropped += behind_input(o);
  close(o->pipe_fd);
  o->pipe_fd = -1;
  if (o->pipe_enlarged) enlarged_pipes--;
  o->pipe_enlarged = 0;
}

// Takes an output's pipe out of the ring without closing it: what it was still owed is lost
// to it, as with close_pipe, but its logger may still read what the pipe holds (the drain
// before the stop waits for that), and does not see the end of its input meanwhile. An
// enlarged pipe still counts while it stays open as the drain's: pipe_enlarged goes with it.
void set_pipe_aside(output *o) {
  if (o->pipe_fd == -1) return;
  o->dropped += behind_input(o);
  if (o->drain_fd != -1) close(o->drain_fd);
  o->drain_fd = o->pipe_fd;
  o->pipe_fd = -1;
}

// A record whose logger is (re)started late begins where a new one would, owing nothing.
void restart_output(output *o) {
  o->send_pos = ring_head;
  o->read_base = bytes_read;
}

uint32_t ring_free() { return (ring_tail - ring_head - 1) & RING_MASK; }

uint32_t read_size() {
  uint32_t h = ring_head;
  uint32_t t = ring_tail;
  if (h < t) return t - h - 1;
  uint32_t to_end = RING_SIZE - h;
  uint32_t space = RING_SIZE - 1 - (h - t);
  return to_end < space ? to_end : space;
}

ssize_t read_input() {
  uint32_t h = ring_head;
  ssize_t n = read(0, ring_buf + h, read_size());
  if (n > 0) {
    ring_head = (h + static_cast<uint32_t>(n)) & RING_MASK;
    bytes_read += static_cast<uint64_t>(n);
    last_input_byte = ring_buf[h + static_cast<uint32_t>(n) - 1];
    return n;
  }
  // A wake-up with nothing to read is not the end of the input.
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  // Any other error ends the reading as the end of the input does, but is said.
  if (n == -1) err_arg("Could not read standard input: ", strerror(errno));
  input_done = 1;
  return -1;
}

uint32_t send_size(const output *o) {
  return o->send_pos <= ring_head ? ring_head - o->send_pos : RING_SIZE - o->send_pos;
}

namespace {

// The input bytes among count bytes of the ring from index from: all of them, but for the
// newline that end_last_line added when they reach it.
uint32_t input_among(uint32_t from, uint32_t count) {
  if (count != 0 && own_last_byte && ((from + count) & RING_MASK) == ring_head) return count - 1;
  return count;
}

// The newlines among n bytes at p, eight at a time: a lossy logger that reads nothing has
// every byte of the input counted, and a search for each newline in turn costs a call per
// line. Under the XOR a newline is a zero byte, and the mask keeps the high bit of exactly
// the zero bytes of a word (no carry crosses a byte: 0x7f + 0x7f < 0x100).
uint64_t count_newlines(const char *p, uint32_t n) {
  constexpr uint64_t ones = 0x0101010101010101;
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
  uint64_t lines = 0;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, sizeof word);
    uint64_t x = word ^ (ones * '\n');
    uint64_t zero = ~(((x & low7) + low7) | x | low7);
    lines += ((zero >> 7) * ones) >> 56;  // the sum of the eight flags, at most 8
  }
  for (; i < n; i++) lines += p[i] == '\n';
  return lines;
}

// The newlines among count bytes of the ring from index from (the run may wrap).
uint64_t newlines_in(uint32_t from, uint32_t count) {
  uint64_t lines = 0;
  while (count != 0) {
    uint32_t run = RING_SIZE - from < count ? RING_SIZE - from : count;
    lines += count_newlines(ring_buf + from, run);
    count -= run;
    from = (from + run) & RING_MASK;
  }
  return lines;
}

// The index just after the first newline among count bytes of the ring from index from, or
// RING_SIZE when there is none.
uint32_t after_newline(uint32_t from, uint32_t count) {
  while (count != 0) {
    uint32_t run = RING_SIZE - from < count ? RING_SIZE - from : count;
    const void *nl = memchr(ring_buf + from, '\n', run);
    if (nl != nullptr) {
      return (static_cast<uint32_t>(static_cast<const char *>(nl) - ring_buf) + 1) & RING_MASK;
    }
    count -= run;
    from = (from + run) & RING_MASK;
  }
  return RING_SIZE;
}

// Skips o's next count bytes: they join its open gap, or begin one. A gap that begins inside
// a line that o has partly received owes it the newline that ends that line.
void drop_bytes(output *o, uint32_t count) {
  if (count == 0) return;
  if (!o->gap_open) {
    o->gap_open = 1;
    o->gaps++;
    o->cut_line = o->line_open;
    o->gap_news = 1;
    drop_news = true;
  }
  o->line_open = 0;
  uint32_t input = input_among(o->send_pos, count);
  o->gap_bytes += input;
  o->gap_lines += newlines_in(o->send_pos, input);
  o->dropped += input;
  o->send_pos = (o->send_pos + count) & RING_MASK;
}

// An output that landed inside a line loses the rest of it, up to and with its newline, as
// far as it has been read.
void drop_line_rest(output *o) {
  uint32_t pending = (ring_head - o->send_pos) & RING_MASK;
  uint32_t end = after_newline(o->send_pos, pending);
  if (end == RING_SIZE) {
    drop_bytes(o, pending);
    return;
  }
  drop_bytes(o, (end - o->send_pos) & RING_MASK);
  o->dropping_line = 0;
}

// One write of o's pending bytes, as far as they run without crossing the end of ring_buf,
// after the marker of its open gap. A pipe whose reader has gone is closed: writing on would
// fail at once for ever, and the output stops holding the ring back (the scan that collects
// its supervise drops it and starts a new logger). Leaves the tail to the caller.
ssize_t write_pending(output *o) {
  if (o->dropping_line) drop_line_rest(o);
  uint32_t count = send_size(o);
  if (count == 0) return 0;
  if (o->gap_open && !write_marker(o)) return 0;
  ssize_t n = write(o->pipe_fd, ring_buf + o->send_pos, count);
  if (n > 0) {
    uint32_t sent = static_cast<uint32_t>(n);
    o->taken += input_among(o->send_pos, sent);
    o->line_open = ring_buf[o->send_pos + sent - 1] != '\n';
    o->send_pos = (o->send_pos + sent) & RING_MASK;
    return n;
  }
  if (n == -1 && errno == EPIPE) close_pipe(o);
  return 0;
}

// Sets ring_tail to the output furthest behind, or starts the ring again at 0 when every
// output has caught up (or none has a pipe: what the ring held is then dropped).
void set_tail() {
  output *furthest = nullptr;
  uint32_t most_behind = 0;
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd == -1) continue;
    uint32_t behind = (ring_head - o->send_pos) & RING_MASK;
    if (behind > most_behind) {
      most_behind = behind;
      furthest = o;
    }
  }
  if (furthest == nullptr) {
    ring_head = 0;
    ring_tail = 0;
    own_last_byte = false;
    for (output *o = outputs; o != nullptr; o = o->link) o->send_pos = 0;
  } else {
    ring_tail = furthest->send_pos;
  }
}

// The ring is full while input is read. Every lossy output that lies behind all the lossless
// ones (behind ring_head, with none) and is not already in a gap is first given one more try
// at a write; if the ring is still full, each of them that is still behind is skipped ahead
// to the first start of a line at or after the position of the lossless output furthest
// behind: everything that no lossless output still needs is dropped for it in one step, so
// that a lossy logger that reads nothing costs one skip per ring's worth of input when the
// lossless loggers keep up, and otherwise follows the slowest of them. Where no line starts
// before ring_head, it lands at ring_head, inside a line, and the rest of that line is
// dropped as it comes. Leaves ring_tail set.
void skip_lossy() {
  uint32_t held = 0;          // how far behind the lossless output furthest behind is
  uint32_t lossy_behind = 0;  // and the lossy one furthest behind
  for (const output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd == -1) continue;
    uint32_t behind = (ring_head - o->send_pos) & RING_MASK;
    uint32_t *most = o->lossy ? &lossy_behind : &held;
    if (behind > *most) *most = behind;
  }
  if (lossy_behind <= held) return;  // a lossless output holds the ring, as without lossy ones
  auto skipped = [held](const output *o) {
    return o->pipe_fd != -1 && o->lossy && ((ring_head - o->send_pos) & RING_MASK) > held;
  };
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (skipped(o) && !o->gap_open) write_pending(o);
  }
  set_tail();
  if (ring_free() != 0) return;
  uint32_t from = (ring_head - held) & RING_MASK;
  uint32_t land = RING_SIZE;
  bool inside_line = false;
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (!skipped(o)) continue;
    if (land == RING_SIZE) {
      // Bytes lie between o and from, so the byte before from is one that o is owed.
      if (ring_buf[(from - 1) & RING_MASK] == '\n') {
        land = from;
      } else {
        land = after_newline(from, held);
        inside_line = land == RING_SIZE;
        if (inside_line) land = ring_head;
      }
    }
    drop_bytes(o, (land - o->send_pos) & RING_MASK);
    o->dropping_line = inside_line;
  }
  set_tail();
}

}  // namespace

ssize_t send_output(output *o) {
  uint32_t before = o->send_pos;
  bool had_pipe = o->pipe_fd != -1;
  ssize_t n = write_pending(o);
  bool changed = o->send_pos != before || (had_pipe && o->pipe_fd == -1);
  if (changed && !tail_deferred) recompute_tail();
  return n;
}

void recompute_tail() {
  set_tail();
  if (!input_done && ring_free() == 0) skip_lossy();
}

// The input bytes in the ring that o has not yet been written.
uint32_t behind_input(const output *o) {
  if (o->pipe_fd == -1) return 0;
  return input_among(o->send_pos, (ring_head - o->send_pos) & RING_MASK);
}

// Skips everything pending for o: a lossy output that takes nothing once input has ended
// loses the rest instead of its pipe. Leaves the tail to the caller.
void drop_pending(output *o) {
  drop_bytes(o, (ring_head - o->send_pos) & RING_MASK);
  o->dropping_line = 0;
}

// The text owed for o's open gap: the newline that ends the line it cut, then
// "fanrelay: dropped L lines, B bytes" when input bytes were skipped.
size_t format_marker(const output *o, char *buf, size_t room) {
  size_t length = 0;
  if (o->cut_line && room > 0) buf[length++] = '\n';
  if (o->gap_bytes != 0) {
    int n = snprintf(buf + length, room - length, "fanrelay: dropped %" PRIu64 " lines, %" PRIu64
                     " bytes\n", o->gap_lines, o->gap_bytes);
    if (n > 0) length += static_cast<size_t>(n) < room - length ? static_cast<size_t>(n) : 0;
  }
  return length;
}

// Writes the marker of o's open gap and closes the gap. Tells whether it went: a pipe takes a
// write of at most PIPE_BUF bytes whole or not at all, so a marker is never cut. Gaps that
// follow each other before it goes make one.
bool write_marker(output *o) {
  char text[128];
  size_t length = format_marker(o, text, sizeof text);
  if (length != 0) {
    ssize_t n = write(o->pipe_fd, text, length);
    if (n == -1 && errno == EPIPE) close_pipe(o);
    if (n <= 0) return false;
  }
  o->unsaid_bytes += o->gap_bytes;
  o->gap_open = 0;
  o->cut_line = 0;
  o->gap_bytes = 0;
  o->gap_lines = 0;
  drop_news = true;
  return true;
}

// A stream that stops in the middle of a line gets a newline after its last byte, once there
// is room for it. Line-based loggers read on to the end of the current line when told to
// stop; without it they would wait for ever for a newline that never comes. With no output
// to receive it, nothing is owed.
void end_last_line() {
  if (last_input_byte == '\n' || ring_free() == 0) return;
  bool anyone = false;
  for (output *o = outputs; o != nullptr; o = o->link) anyone = anyone || o->pipe_fd != -1;
  if (anyone) {
    ring_buf[ring_head] = '\n';
    ring_head = (ring_head + 1) & RING_MASK;
    own_last_byte = true;
  }
  last_input_byte = '\n';
}

bool last_line_ended() { return last_input_byte == '\n'; }
