// The shared ring. Every byte read is stored once; each output keeps its own position in it,
// and the output furthest behind sets ring_tail, so the slowest logger paces the input.
//
// One slot always stays empty: ring_head == ring_tail must mean "empty", so a full ring holds
// RING_SIZE - 1 bytes. When every output has caught up the ring starts again at index 0, so
// that the next read can take a long contiguous run.
#include <cerrno>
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

// The last byte read from standard input; a newline before any input, so that empty input
// owes no newline.
static char last_input_byte = '\n';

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
  o->link = outputs;
  outputs = o;
  return o;
}

void free_output(output *o) {
  if (o->pipe_fd != -1) close(o->pipe_fd);
  if (o->drain_fd != -1) close(o->drain_fd);
  free(o->name);
  free(o);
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
    last_input_byte = ring_buf[h + static_cast<uint32_t>(n) - 1];
    return n;
  }
  // A wake-up with nothing to read is not the end of the input.
  if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  input_done = 1;
  return -1;
}

uint32_t send_size(const output *o) {
  return o->send_pos <= ring_head ? ring_head - o->send_pos : RING_SIZE - o->send_pos;
}

ssize_t send_output(output *o) {
  uint32_t count = send_size(o);
  if (count == 0) return 0;
  ssize_t n = write(o->pipe_fd, ring_buf + o->send_pos, count);
  if (n > 0) {
    o->send_pos = (o->send_pos + static_cast<uint32_t>(n)) & RING_MASK;
    if (!tail_deferred) recompute_tail();
    return n;
  }
  if (n == -1 && errno == EPIPE) {
    // Nobody reads this pipe any more: its supervise has gone, or never ran. Writing on
    // would fail at once for ever, so the pipe is closed and the output stops holding the
    // ring back; the scan that collects the exit drops it and starts a new logger.
    close(o->pipe_fd);
    o->pipe_fd = -1;
    if (!tail_deferred) recompute_tail();
  }
  return 0;
}

void recompute_tail() {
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
    for (output *o = outputs; o != nullptr; o = o->link) o->send_pos = 0;
  } else {
    ring_tail = furthest->send_pos;
  }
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
  }
  last_input_byte = '\n';
}

bool last_line_ended() { return last_input_byte == '\n'; }
