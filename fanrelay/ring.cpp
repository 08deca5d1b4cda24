// The shared ring and the pass over every output; ring.h gives the unit's invariants. Every
// byte read is stored once; each output keeps its own position in it, and the output furthest
// behind sets ring_tail, so the slowest logger paces the input.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fanrelay/ring.h"
#include "fanrelay/ring_inner.h"

char ring_buf[RING_SIZE];
uint32_t ring_head;
uint32_t ring_tail;
int input_done;
output *outputs;
uint64_t bytes_read;

// The gaps begun and closed so far, all outputs together.
static uint64_t gap_count;
// The descriptor the input is read from.
static int input = 0;
// The errno of the read that ended the input; 0 for its end.
static int read_error;
// The most a read asks: the input pipe's size, when it is a pipe smaller than the ring, so
// that a read that fills its request has most likely emptied a full pipe.
static uint32_t read_limit = RING_SIZE;

// The last byte read from standard input; a newline before any input, so that empty input
// owes no newline.
static char last_input_byte = '\n';
// Whether the byte before ring_head is the newline that end_last_line added: fanrelay's own,
// not an input byte, so that it counts neither as taken nor as dropped.
static bool own_last_byte;

output *new_output(const char *name, directory_id dir) {
  output *o = static_cast<output *>(malloc(sizeof(output)));
  char *copy = strdup(name);
  if (o == nullptr || copy == nullptr) {
    free(o);
    free(copy);
    return nullptr;
  }
  *o = output{};
  o->dir = dir;
  o->name = copy;
  o->pipe_fd = -1;
  o->pos.send_pos = ring_head;
  o->accounts.read_base = bytes_read;
  o->link = outputs;
  outputs = o;
  return o;
}

void free_output(output *o) {
  close_pipe(o);
  free(o->name);
  free(o);
}

void close_pipe(output *o) {
  if (o->pipe_fd == -1) return;
  o->accounts.dropped += behind_input(o);
  o->accounts.pipe_gone = true;
  close(o->pipe_fd);
  o->pipe_fd = -1;
}

void take_pipe(output *o, int fd) { o->pipe_fd = fd; }

int set_pipe_aside(output *o) {
  if (o->pipe_fd == -1) return -1;
  o->accounts.dropped += behind_input(o);
  o->accounts.pipe_gone = true;
  int fd = o->pipe_fd;
  o->pipe_fd = -1;
  return fd;
}

void restart_output(output *o) {
  o->pos.send_pos = ring_head;
  o->accounts.read_base = bytes_read;
}

void read_input_from(int fd) { input = fd; }

int input_fd() { return input; }

uint32_t ring_used() { return ring_head - ring_tail; }

uint32_t ring_free() { return RING_SIZE - ring_used(); }

void measure_input_pipe() {
  int size = fcntl(input_fd(), F_GETPIPE_SZ);
  read_limit = size >= static_cast<int>(PAGE_SIZE) && static_cast<uint32_t>(size) < RING_SIZE
                   ? static_cast<uint32_t>(size)
                   : RING_SIZE;
}

uint32_t read_size() {
  uint32_t room = ring_free();
  uint32_t to_end = RING_SIZE - ring_index(ring_head);
  if (to_end < room) room = to_end;
  if (read_limit < room) room = read_limit;
  return room < PAGE_SIZE ? room : room - room % PAGE_SIZE;
}

ssize_t read_input() { return read_up_to(read_size()); }

ssize_t read_up_to(uint32_t count) {
  uint32_t at = ring_index(ring_head);
  ssize_t n = read(input_fd(), ring_buf + at, count);
  if (n > 0) {
    ring_head += static_cast<uint32_t>(n);
    bytes_read += static_cast<uint64_t>(n);
    last_input_byte = ring_buf[at + static_cast<uint32_t>(n) - 1];
    return n;
  }
  // A wake-up with nothing to read is not the end of the input.
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  read_error = n == -1 ? errno : 0;
  input_done = 1;
  return -1;
}

int input_error() { return read_error; }

void stop_reading() { input_done = 1; }

namespace {

uint32_t send_size(const output *o) {
  uint32_t pending = ring_head - o->pos.send_pos;
  uint32_t to_end = RING_SIZE - ring_index(o->pos.send_pos);
  return pending < to_end ? pending : to_end;
}

// The input bytes among count bytes of the ring from position from: all of them, but for the
// newline that end_last_line added when they reach it.
uint32_t input_among(uint32_t from, uint32_t count) {
  if (count != 0 && own_last_byte && from + count == ring_head) return count - 1;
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

// The newlines among count bytes of the ring from position from (the run may wrap).
uint64_t newlines_in(uint32_t from, uint32_t count) {
  uint64_t lines = 0;
  while (count != 0) {
    uint32_t at = ring_index(from);
    uint32_t run = RING_SIZE - at < count ? RING_SIZE - at : count;
    lines += count_newlines(ring_buf + at, run);
    count -= run;
    from += run;
  }
  return lines;
}

// How many of count bytes of the ring from position from lie up to and with the first
// newline among them; 0 when there is none.
uint32_t through_newline(uint32_t from, uint32_t count) {
  uint32_t seen = 0;
  while (seen != count) {
    uint32_t at = ring_index(from + seen);
    uint32_t run = RING_SIZE - at < count - seen ? RING_SIZE - at : count - seen;
    const void *nl = memchr(ring_buf + at, '\n', run);
    if (nl != nullptr) {
      return seen + static_cast<uint32_t>(static_cast<const char *>(nl) - (ring_buf + at)) + 1;
    }
    seen += run;
  }
  return 0;
}

uint32_t pending_count(const output *o) { return ring_head - o->pos.send_pos; }

// Skips o's next count bytes: they join its open gap, or begin one. A gap that begins inside
// a line that o has partly received owes it the newline that ends that line.
void drop_bytes(output *o, uint32_t count) {
  if (count == 0) return;
  if (!o->gap.open) {
    o->gap.open = true;
    o->gap.cut_line = o->pos.line_open;
    o->gap.begun++;
    gap_count++;
  }
  o->pos.line_open = false;
  uint32_t input = input_among(o->pos.send_pos, count);
  o->gap.bytes += input;
  o->gap.lines += newlines_in(o->pos.send_pos, input);
  o->accounts.dropped += input;
  o->pos.send_pos += count;
}

// An output that landed inside a line loses the rest of it, up to and with its newline, as
// far as it has been read.
void drop_line_rest(output *o) {
  uint32_t pending = pending_count(o);
  uint32_t line = through_newline(o->pos.send_pos, pending);
  if (line == 0) {
    drop_bytes(o, pending);
    return;
  }
  drop_bytes(o, line);
  o->gap.dropping_line = false;
}

// One write of o's pending bytes, as far as they run without crossing the end of ring_buf,
// after the marker of its open gap. *whole tells whether the pipe took all that was asked of
// it (and so may take more): a short write, a refusal or an error means it is full. A pipe
// whose reader has gone is closed: writing on would fail at once for ever, and the output
// stops holding the ring back (the scan that collects its supervise drops it and starts a new
// logger). Leaves the tail to the caller.
ssize_t write_pending(output *o, bool *whole) {
  if (o->gap.dropping_line) drop_line_rest(o);
  uint32_t count = send_size(o);
  *whole = true;
  if (count == 0) {
    // Once reading has ended no byte will come after an open gap: its marker is owed alone,
    // and taking it is progress.
    if (input_done && o->gap.open && !o->gap.dropping_line) {
      *whole = write_marker(o);
      if (*whole) o->pos.progressed = true;
    }
    return 0;
  }
  *whole = false;
  if (o->gap.open && !write_marker(o)) return 0;
  uint32_t at = o->pos.send_pos;
  ssize_t n = write(o->pipe_fd, ring_buf + ring_index(at), count);
  if (n > 0) {
    uint32_t sent = static_cast<uint32_t>(n);
    o->accounts.taken += input_among(at, sent);
    o->pos.line_open = ring_buf[ring_index(at) + sent - 1] != '\n';
    o->pos.send_pos = at + sent;
    *whole = sent == count;
    return n;
  }
  if (n == -1 && errno == EPIPE) close_pipe(o);
  return 0;
}

// The lossy skip: every lossy output that lies behind all the lossless ones (behind
// ring_head, with none) and is not already in a gap is first given one more try at a write;
// if the ring is still full, each of them that is still behind is skipped ahead to the first
// start of a line at or after the position of the lossless output furthest behind:
// everything that no lossless output still needs is dropped for it in one step, so that a
// lossy logger that reads nothing costs one skip per ring's worth of input when the lossless
// loggers keep up, and otherwise follows the slowest of them. Where no line starts before
// ring_head, it lands at ring_head, inside a line, and the rest of that line is dropped as it
// comes.
void skip_behind() {
  uint32_t held = 0;          // how far behind the lossless output furthest behind is
  uint32_t lossy_behind = 0;  // and the lossy one furthest behind
  for (const output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd == -1) continue;
    uint32_t behind = pending_count(o);
    uint32_t *most = o->lossy ? &lossy_behind : &held;
    if (behind > *most) *most = behind;
  }
  if (lossy_behind <= held) return;  // a lossless output holds the ring, as without lossy ones
  auto skipped = [held](const output *o) {
    return o->pipe_fd != -1 && o->lossy && pending_count(o) > held;
  };
  for (output *o = outputs; o != nullptr; o = o->link) {
    bool whole;
    if (skipped(o) && !o->gap.open) write_pending(o, &whole);
  }
  recompute_tail();
  if (ring_free() != 0) return;
  uint32_t from = ring_head - held;
  uint32_t land = from;
  bool landed = false;
  bool inside_line = false;
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (!skipped(o)) continue;
    if (!landed) {
      landed = true;
      // Bytes lie between o and from, so the byte before from is one that o is owed.
      if (ring_buf[ring_index(from - 1)] != '\n') {
        uint32_t line = through_newline(from, held);
        inside_line = line == 0;
        land = inside_line ? ring_head : from + line;
      }
    }
    drop_bytes(o, land - o->pos.send_pos);
    o->gap.dropping_line = inside_line;
  }
  recompute_tail();
}

}  // namespace

bool send_outputs() {
  bool moved = false;
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->pos.tee_given != 0) {
      o->pos.tee_given = 0;
      o->pos.progressed = true;
      moved = true;
    }
    if (!owed_bytes(o) || o->pos.known_full) continue;
    bool whole;
    if (write_pending(o, &whole) > 0 || o->pos.progressed) {
      o->pos.progressed = true;
      moved = true;
    }
    if (!whole) o->pos.known_full = true;
  }
  recompute_tail();
  skip_lossy();
  return moved;
}

ssize_t send_output(output *o) {
  uint32_t before = o->pos.send_pos;
  bool had_pipe = o->pipe_fd != -1;
  bool whole;
  ssize_t n = write_pending(o, &whole);
  if (o->pos.send_pos != before || (had_pipe && o->pipe_fd == -1)) {
    recompute_tail();
    skip_lossy();
  }
  return n;
}

void recompute_tail() {
  output *furthest = nullptr;
  uint32_t most_behind = 0;
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd == -1) continue;
    uint32_t behind = pending_count(o);
    if (behind > most_behind) {
      most_behind = behind;
      furthest = o;
    }
  }
  if (furthest == nullptr) {
    ring_head = 0;
    ring_tail = 0;
    own_last_byte = false;
    for (output *o = outputs; o != nullptr; o = o->link) o->pos.send_pos = 0;
  } else {
    ring_tail = furthest->pos.send_pos;
  }
}

void skip_lossy() {
  if (!input_done && ring_free() == 0) skip_behind();
}

bool owed_bytes(const output *o) {
  return o->pipe_fd != -1 && (o->pos.send_pos != ring_head || (input_done && o->gap.open));
}

bool marker_owed() {
  for (const output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd != -1 && o->gap.open) return true;
  }
  return false;
}

uint32_t behind_input(const output *o) {
  if (o->pipe_fd == -1) return 0;
  return input_among(o->pos.send_pos, pending_count(o));
}

bool take_progress(output *o) {
  bool progressed = o->pos.progressed;
  o->pos.progressed = false;
  return progressed;
}

void mark_writable(output *o) { o->pos.known_full = false; }

void mark_full(output *o) { o->pos.known_full = true; }

uint64_t bytes_taken(const output *o) { return o->accounts.taken; }

// Once its pipe has gone, what it was owed then is in dropped, and every byte read since is
// dropped for it too.
uint64_t bytes_dropped(const output *o) {
  if (o->accounts.pipe_gone) return bytes_read - o->accounts.read_base - o->accounts.taken;
  return o->accounts.dropped;
}

bool has_open_gap(const output *o) { return o->gap.open; }

uint64_t gaps_begun(const output *o) { return o->gap.begun; }

uint64_t gap_bytes_closed(const output *o) { return o->gap.closed_bytes; }

uint64_t gap_changes() { return gap_count; }

void drop_pending(output *o) {
  drop_bytes(o, pending_count(o));
  o->gap.dropping_line = false;
}

// The text owed for o's open gap: the newline that ends the line it cut, then
// "fanrelay: dropped L lines, B bytes" when input bytes were skipped.
static size_t format_marker(const output *o, char *buf, size_t room) {
  size_t length = 0;
  if (o->gap.cut_line && room > 0) buf[length++] = '\n';
  if (o->gap.bytes != 0) {
    int n = snprintf(buf + length, room - length, "fanrelay: dropped %" PRIu64 " lines, %" PRIu64
                     " bytes\n", o->gap.lines, o->gap.bytes);
    if (n > 0) length += static_cast<size_t>(n) < room - length ? static_cast<size_t>(n) : 0;
  }
  return length;
}

// A pipe takes a write of at most PIPE_BUF bytes whole or not at all, so a marker is never
// cut. Gaps that follow each other before it goes make one.
bool write_marker(output *o) {
  char text[128];
  size_t length = format_marker(o, text, sizeof text);
  if (length != 0) {
    ssize_t n = write(o->pipe_fd, text, length);
    if (n == -1 && errno == EPIPE) close_pipe(o);
    if (n <= 0) return false;
  }
  o->gap.closed_bytes += o->gap.bytes;
  o->gap.open = false;
  o->gap.cut_line = false;
  o->gap.bytes = 0;
  o->gap.lines = 0;
  gap_count++;
  return true;
}

void forgo_marker(output *o) {
  o->gap.closed_bytes += o->gap.bytes;
  o->gap.bytes = 0;
}

// Line-based loggers read on to the end of the current line when told to stop; without the
// newline they would wait for ever for one that never comes. With no output to receive it,
// nothing is owed.
void end_last_line() {
  if (last_input_byte == '\n' || ring_free() == 0) return;
  bool anyone = false;
  for (output *o = outputs; o != nullptr; o = o->link) anyone = anyone || o->pipe_fd != -1;
  if (anyone) {
    ring_buf[ring_index(ring_head)] = '\n';
    ring_head++;
    own_last_byte = true;
  }
  last_input_byte = '\n';
}

bool last_line_ended() { return last_input_byte == '\n'; }
