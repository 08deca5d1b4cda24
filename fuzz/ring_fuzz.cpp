// Fuzz target for fanrelay's ring. The input is a sequence of operations as the event loop and
// the directory scan perform them: a read from standard input (now and then by the zero-copy
// path: tee to the outputs that have caught up, then the reads that take the same bytes, then
// the loop's pass), writes to one output's pipe, the loop's pass over every output
// (send_outputs, the very function the loop runs), a scan that adds and drops outputs and
// marks some lossy, a logger that goes away, a pipe set aside as the loop gives an output up,
// a logger started late. Beside the ring runs a plain model: the stream of every byte read so
// far, and for each output where in that stream it stands, what it has been written and what
// was skipped for it. A lossy output is skipped ahead, in the model, by the rule written out
// in stream offsets: when the ring is full while input is read, to the first line start at or
// after the lossless output furthest behind. After every operation the ring must agree with
// the model: every byte written must be the next byte that output is owed, every marker must
// name the gap before it, the ring is never full for a lossy output alone, and for every
// output with a pipe the input bytes written, dropped and still owed add up to those read
// since it was created.
//
// read(2), write(2), tee(2) and ioctl(2) are wrapped at link time (-Wl,--wrap) so that each
// operation decides exactly what a read returns, how much a pipe accepts, what tee gives and
// how many bytes wait in the input pipe. The outputs still own real pipes:
// free_output closes them, and a pipe whose reader has gone fails with EPIPE as in the program.
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "fanrelay/ring.h"

extern "C" ssize_t __real_read(int fd, void *buf, size_t count);

// How often the lossy paths were taken, so that the tests can tell that they were: markers
// written, of them those after a cut line and those written alone once input had ended, and
// landings inside a line.
uint64_t ring_model_markers, ring_model_cut_markers, ring_model_lone_markers,
    ring_model_inside_landings;
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);
extern "C" ssize_t __real_tee(int fd_in, int fd_out, size_t len, unsigned int flags);
extern "C" int __real_ioctl(int fd, unsigned long request, void *arg);

// How often the zero-copy step was taken, so that the tests can tell that it was: tees that
// gave bytes, steps whose reads had to go on to catch up with a tee, and steps in which
// another reader ended the path.
uint64_t ring_model_tees, ring_model_catch_ups, ring_model_thefts;
// And how often a pipe was set aside, and a logger started late.
uint64_t ring_model_set_asides, ring_model_restarts;

// The ring reports only running out of memory, which the target does not look into.
void err_arg(const char *, const char *) {}

namespace {

constexpr uint32_t CAPACITY = RING_SIZE;  // a count, not an empty slot, tells full from empty
constexpr int MAX_OUTPUTS = 8;

// One output as the model sees it.
struct model_output {
  output *record;
  int reader;     // read end of its pipe; -1 once its logger has gone or it never had one
  bool has_pipe;  // whether the ring should still be writing to it
  size_t start;   // offset in the stream of the first byte it is owed
  size_t next;    // offset in the stream of the next byte it is to be written or skipped
  bool lossy;
  bool ever_lossy;
  bool started;   // it has been given a pipe once: a late start is for one that never was
  // What became of its input bytes, and the state of its skips.
  uint64_t taken, dropped;
  bool line_open;      // the last byte written to it did not end a line
  bool dropping_line;  // it landed inside a line whose rest is skipped as it comes
  bool gap_open, cut_line;
  uint64_t gap_bytes, gap_lines;
};

bool active;  // while an input runs: the wrapped calls are the target's to answer
bool trace;   // RING_TRACE set: every operation, and the state before it, on standard error
model_output models[MAX_OUTPUTS];
int model_count;
std::vector<unsigned char> stream;  // every byte put into the ring, in order
size_t own_at = SIZE_MAX;           // the offset of the newline that ends a stream cut short
uint32_t used;                      // bytes the ring must hold
bool input_ended;
bool last_byte_newline;
uint64_t next_inode;

// What the next read of standard input and the next write to an output do.
enum call_kind { GIVE, REFUSE_EAGAIN, REFUSE_EINTR, AT_END, READ_ERROR };
call_kind read_kind;
size_t read_offer;
bool offer_ends_line;
call_kind write_kind;
size_t write_budget;

// The zero-copy step under way: the bytes that wait in the input pipe (the stream's next
// ones), whether the last read filled its request (then no FIONREAD is asked, and tee asks
// the whole room), the room that read_size() gave at its start (no tee may ask for more),
// what each tee must ask, what the reads of the step have taken, and what tee gave each
// output. tee moves an output ahead of the stream by what it gave, until the reads catch up.
bool tee_step;
size_t waiting;
bool step_flowing;
uint32_t step_room;
size_t step_count;
size_t step_read;
size_t step_given[MAX_OUTPUTS];
bool step_tried[MAX_OUTPUTS];
bool step_line_open[MAX_OUTPUTS];  // whether each output's last byte ended a line before it
bool step_thief;            // another reader empties the pipe before the step's read
bool zero_copy_model;       // whether the path should still be on
call_kind tee_kind;
int tee_errno;
size_t tee_budget;

void dump_state() {
  fprintf(stderr, "ring_fuzz: ring_head %u ring_tail %u input_done %d; model: %u bytes held, "
          "%zu read, input %s\n", ring_head, ring_tail, input_done, used, stream.size(),
          input_ended ? "ended" : "open");
  for (int i = 0; i < model_count; i++) {
    const model_output &m = models[i];
    fprintf(stderr, "ring_fuzz:   output %d: pipe_fd %d send_pos %u taken %" PRIu64 " dropped %"
            PRIu64 "%s; model: %s%s, owed %zu, taken %" PRIu64 " dropped %" PRIu64 "%s%s\n", i,
            m.record->pipe_fd, m.record->pos.send_pos, m.record->accounts.taken,
            m.record->accounts.dropped, m.record->gap.open ? " gap" : "",
            m.has_pipe ? "pipe" : "no pipe",
            m.lossy ? " lossy" : "", stream.size() - m.next, m.taken, m.dropped,
            m.gap_open ? " gap" : "", m.dropping_line ? " dropping" : "");
  }
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("ring_fuzz: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  va_end(args);
  dump_state();
  abort();
}

model_output *model_by_fd(int fd) {
  for (int i = 0; i < model_count; i++) {
    if (models[i].record->pipe_fd == fd && fd != -1) return &models[i];
  }
  return nullptr;
}

// Bytes offered to the ring look like text, so that a line may or may not have ended: lines of
// some hundred bytes, and of any length where an offer ends one.
unsigned char stream_byte(size_t offset) {
  unsigned char c = static_cast<unsigned char>((offset * 2654435761u) >> 11);
  return c < 2 ? '\n' : c == '\n' ? 'x' : c;
}

// The input bytes among the stream's bytes from offset from up to to: the newline that ends a
// stream cut short is the ring's own.
size_t input_between(size_t from, size_t to) {
  return to - from - (own_at >= from && own_at < to ? 1 : 0);
}

size_t newlines_between(size_t from, size_t to) {
  size_t lines = 0;
  for (size_t i = from; i < to; i++) lines += stream[i] == '\n' && i != own_at;
  return lines;
}

// What is still owed to an output in the ring, counting input bytes only.
size_t owed_input(const model_output &m) { return input_between(m.next, stream.size()); }

// Skips an output's bytes up to offset to, into its open gap or a new one.
void model_drop(model_output &m, size_t to) {
  if (to == m.next) return;
  if (!m.gap_open) {
    m.gap_open = true;
    m.cut_line = m.line_open;
  }
  m.line_open = false;
  size_t input = input_between(m.next, to);
  m.gap_bytes += input;
  m.gap_lines += newlines_between(m.next, to);
  m.dropped += input;
  m.next = to;
}

// The rest of the line that an output landed in, as far as it has been read.
void model_drop_line_rest(model_output &m) {
  if (!m.dropping_line) return;
  size_t end = m.next;
  while (end < stream.size() && stream[end] != '\n') end++;
  if (end < stream.size()) {
    model_drop(m, end + 1);
    m.dropping_line = false;
  } else {
    model_drop(m, end);
  }
}

std::string marker_text(const model_output &m) {
  std::string text = m.cut_line ? "\n" : "";
  if (m.gap_bytes != 0) {
    text += "fanrelay: dropped " + std::to_string(m.gap_lines) + " lines, " +
            std::to_string(m.gap_bytes) + " bytes\n";
  }
  return text;
}

void close_gap(model_output &m) {
  m.gap_open = false;
  m.cut_line = false;
  m.gap_bytes = 0;
  m.gap_lines = 0;
}

// A pipe whose reader has gone fails the write, and the ring closes it: what the output was
// still owed is lost to it.
void model_pipe_closed(model_output &m) {
  m.dropped += owed_input(m);
  m.has_pipe = false;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count) {
  if (!active || fd != 0) return __real_read(fd, buf, count);
  // The ring reads only into free space, in one contiguous run, and never asks for nothing
  // (a read of 0 bytes would look like the end of input). It asks all the room up to the end
  // of ring_buf, in whole pages when there is room for one; after a tee, exactly what is
  // left of the most that tee gave.
  unsigned char *at = static_cast<unsigned char *>(buf);
  uint32_t index = ring_index(ring_head);
  if (at != reinterpret_cast<unsigned char *>(ring_buf) + index) {
    fail("read into index %td, not ring_head's", at - reinterpret_cast<unsigned char *>(ring_buf));
  }
  if (count == 0 || count > CAPACITY - used || index + count > RING_SIZE) {
    fail("read of %zu bytes at index %u with %u bytes held", count, index, used);
  }
  size_t most = 0;
  for (int i = 0; tee_step && i < model_count; i++) most = step_given[i] > most ? step_given[i] : most;
  size_t room = CAPACITY - used < RING_SIZE - index ? CAPACITY - used : RING_SIZE - index;
  size_t want = most != 0 ? most - step_read : room < 4096 ? room : room - room % 4096;
  if (count != want) fail("read of %zu bytes where %zu were to be asked", count, want);
  if (tee_step) {
    // The pipe holds what waits; another reader may have taken it all.
    if (step_thief || waiting == 0) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = count < read_offer ? count : read_offer;
    if (n > waiting) n = waiting;
    for (size_t i = 0; i < n; i++) {
      at[i] = stream_byte(stream.size());
      stream.push_back(at[i]);
    }
    waiting -= n;
    step_read += n;
    used += static_cast<uint32_t>(n);
    last_byte_newline = at[n - 1] == '\n';
    return static_cast<ssize_t>(n);
  }
  switch (read_kind) {
    case REFUSE_EAGAIN: errno = EAGAIN; return -1;
    case REFUSE_EINTR: errno = EINTR; return -1;
    case AT_END: return 0;
    case READ_ERROR: errno = EIO; return -1;
    case GIVE: break;
  }
  size_t n = count < read_offer ? count : read_offer;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = offer_ends_line && i == read_offer - 1 ? '\n' : stream_byte(stream.size());
    at[i] = c;
    stream.push_back(c);
  }
  used += static_cast<uint32_t>(n);
  last_byte_newline = at[n - 1] == '\n';
  return static_cast<ssize_t>(n);
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
  model_output *m = active ? model_by_fd(fd) : nullptr;
  if (m == nullptr) return __real_write(fd, buf, count);
  if (tee_step) fail("a write in the middle of the zero-copy step");
  if (!m->has_pipe) fail("a write to an output whose pipe was closed");
  if (m->reader == -1) {
    model_pipe_closed(*m);
    return __real_write(fd, buf, count);  // its reader has gone: EPIPE
  }
  const unsigned char *bytes = static_cast<const unsigned char *>(buf);
  bool from_ring = bytes >= reinterpret_cast<const unsigned char *>(ring_buf) &&
                   bytes < reinterpret_cast<const unsigned char *>(ring_buf) + RING_SIZE;
  if (!from_ring) {
    // The marker of a gap: a pipe takes a write this short whole or not at all.
    std::string want = marker_text(*m);
    if (!m->gap_open || want.empty() || std::string(static_cast<const char *>(buf), count) != want) {
      fail("output %td was written \"%.*s\" where its marker is \"%s\"", m - models,
           static_cast<int>(count), static_cast<const char *>(buf), m->gap_open ? want.c_str() : "");
    }
    if (write_kind != GIVE || write_budget < count) {
      errno = write_kind == REFUSE_EINTR ? EINTR : EAGAIN;
      return -1;
    }
    ring_model_markers++;
    if (m->cut_line) ring_model_cut_markers++;
    if (input_ended && m->next == stream.size()) ring_model_lone_markers++;
    close_gap(*m);
    return static_cast<ssize_t>(count);
  }
  if (m->gap_open) {
    if (!marker_text(*m).empty()) fail("output %td was written bytes before its marker", m - models);
    close_gap(*m);  // a gap of nothing but the ring's own newline: nothing to say
  }
  size_t owed = stream.size() - m->next;
  if (count == 0 || count > owed) fail("a write of %zu bytes to an output owed %zu", count, owed);
  switch (write_kind) {
    case REFUSE_EAGAIN: errno = EAGAIN; return -1;
    case REFUSE_EINTR: errno = EINTR; return -1;
    default: break;
  }
  size_t n = count < write_budget ? count : write_budget;
  if (memcmp(bytes, stream.data() + m->next, n) != 0) {
    fail("output %td was sent bytes other than the next %zu it is owed", m - models, n);
  }
  m->taken += input_between(m->next, m->next + n);
  m->line_open = bytes[n - 1] != '\n';
  m->next += n;
  return static_cast<ssize_t>(n);
}

extern "C" int __wrap_ioctl(int fd, unsigned long request, void *arg) {
  if (!active || fd != 0 || request != FIONREAD) return __real_ioctl(fd, request, arg);
  if (!tee_step) fail("FIONREAD outside the zero-copy step");
  if (step_flowing) fail("FIONREAD after a read that filled its request");
  *static_cast<int *>(arg) = static_cast<int>(waiting);
  return 0;
}

// tee gives an output the bytes at the front of the input pipe, which are the stream's next
// ones: only to an output that is owed nothing (so that they are the next it is owed), once
// in a step, never more than waits nor more than the next read can take in one run.
extern "C" ssize_t __wrap_tee(int fd_in, int fd_out, size_t len, unsigned int flags) {
  model_output *m = active ? model_by_fd(fd_out) : nullptr;
  if (m == nullptr) return __real_tee(fd_in, fd_out, len, flags);
  size_t i = static_cast<size_t>(m - models);
  if (!tee_step || !zero_copy_model) fail("a tee outside the zero-copy path");
  if (fd_in != 0 || flags != SPLICE_F_NONBLOCK) fail("a tee from %d with flags %u", fd_in, flags);
  if (!m->has_pipe || step_tried[i]) fail("output %zu: a tee to it again or without a pipe", i);
  if (stream.size() != m->next) fail("output %zu: a tee while it is behind", i);
  if (m->gap_open || m->dropping_line) fail("output %zu: a tee while its gap is open", i);
  if (m->record->pos.known_full) fail("output %zu: a tee to a pipe that refused bytes", i);
  if (len < ZERO_COPY_MIN || len != step_count) {
    fail("a tee of %zu bytes with %zu waiting and a run of %u", len, waiting, step_room);
  }
  step_tried[i] = true;
  if (m->reader == -1) {
    model_pipe_closed(*m);  // its logger has gone
    errno = EPIPE;
    return -1;
  }
  if (tee_kind != GIVE) {
    if (tee_errno == EINVAL || tee_errno == ENOSYS || tee_errno == EPERM) zero_copy_model = false;
    errno = tee_errno;
    return -1;
  }
  size_t n = len < tee_budget ? len : tee_budget;
  step_given[i] = n;
  m->next += n;
  m->taken += n;  // no byte of the ring's own is read while tee is used
  m->line_open = stream_byte(stream.size() + n - 1) != '\n';
  ring_model_tees++;
  return static_cast<ssize_t>(n);
}

namespace {

// The input, read from the front; missing bytes read as 0.
const uint8_t *input;
size_t input_size;
size_t input_pos;

uint8_t next_byte() { return input_pos < input_size ? input[input_pos++] : 0; }

// A read's offer or a write's budget: 1 to 65,536 bytes, which reaches anything the ring asks
// for in one call (at most CAPACITY, a whole ring), so that the ring, not the offer, may set
// the count.
size_t next_size() {
  size_t low = next_byte();
  return (low | static_cast<size_t>(next_byte()) << 8) + 1;
}
static_assert(CAPACITY <= 65536, "a size of two bytes must reach the ring's largest call");

size_t owed(const model_output &m) { return stream.size() - m.next; }

bool any_pipe() {
  for (int i = 0; i < model_count; i++) {
    if (models[i].has_pipe) return true;
  }
  return false;
}

// What recompute_tail must leave: the ring holds what the output furthest behind is owed, and
// nothing when all have caught up or there is no output with a pipe.
void set_used() {
  used = 0;
  for (int i = 0; i < model_count; i++) {
    if (models[i].has_pipe && owed(models[i]) > used) {
      used = static_cast<uint32_t>(owed(models[i]));
    }
  }
}

// When the ring is full while input is read, every lossy output behind all the lossless ones
// (behind the end of the stream, with none) lands at the first line start at or after the
// lossless output furthest behind; with no line start before the end, at the end, inside the
// line. (Its one try at a write before, when it is in no gap, went through __wrap_write.)
void model_recompute() {
  set_used();
  if (input_ended || used != CAPACITY) return;
  size_t held = 0, lossy_owed = 0;
  for (int i = 0; i < model_count; i++) {
    if (!models[i].has_pipe) continue;
    size_t &most = models[i].lossy ? lossy_owed : held;
    if (owed(models[i]) > most) most = owed(models[i]);
  }
  if (lossy_owed <= held) return;  // a lossless output holds the ring
  size_t from = stream.size() - held;  // a lossy output is owed the byte before it
  size_t land = from;
  bool inside = false;
  if (stream[from - 1] != '\n') {
    while (land < stream.size() && stream[land] != '\n') land++;
    inside = land == stream.size();
    if (!inside) land++;
  }
  for (int i = 0; i < model_count; i++) {
    model_output &m = models[i];
    if (!m.has_pipe || !m.lossy || owed(m) <= held) continue;
    model_drop(m, land);
    m.dropping_line = inside;
    if (inside) ring_model_inside_landings++;
  }
  set_used();
}

// The ring against the model, after every operation.
void check_ring() {
  if (input_done != (input_ended ? 1 : 0)) fail("input_done is %d", input_done);
  if (last_line_ended() != last_byte_newline) fail("last_line_ended is wrong");
  if (ring_head - ring_tail != used || ring_used() != used) fail("the ring holds the wrong count");
  if (ring_free() != CAPACITY - used) fail("ring_free is %u", ring_free());
  bool all_caught_up = true;
  const output *furthest = nullptr;
  for (int i = 0; i < model_count; i++) {
    const model_output &m = models[i];
    if ((m.record->pipe_fd != -1) != m.has_pipe) {
      fail("output %d: pipe_fd %d", i, m.record->pipe_fd);
    }
    if (!m.has_pipe) {
      // Once its pipe has gone, every byte read since its logger was started counts as taken
      // or dropped.
      if (m.started && bytes_taken(m.record) + bytes_dropped(m.record) !=
                           input_between(m.start, stream.size())) {
        fail("output %d: without a pipe, taken and dropped are not all that was read", i);
      }
      continue;
    }
    if (ring_head - m.record->pos.send_pos != owed(m)) {
      fail("output %d: pending count differs from what it is owed", i);
    }
    // Every input byte read since it was created is written, dropped or still owed.
    const ring_accounts &a = m.record->accounts;
    if (a.taken != m.taken || a.dropped != m.dropped || behind_input(m.record) != owed_input(m) ||
        a.taken + a.dropped + behind_input(m.record) != bytes_read - a.read_base ||
        m.taken + m.dropped + owed_input(m) != input_between(m.start, stream.size())) {
      fail("output %d: taken, dropped and owed do not add up", i);
    }
    const ring_gap &g = m.record->gap;
    if (g.open != m.gap_open || g.dropping_line != m.dropping_line || g.bytes != m.gap_bytes ||
        g.lines != m.gap_lines || g.cut_line != m.cut_line) {
      fail("output %d: its gap differs from the model's", i);
    }
    if (!m.ever_lossy && (m.dropped != 0 || m.gap_open)) fail("output %d is lossless", i);
    if (owed(m) != 0) all_caught_up = false;
    if (owed(m) == used) furthest = m.record;
  }
  // A full ring while input is read is held by a lossless output.
  if (!input_ended && used == CAPACITY) {
    bool held = false;
    for (int i = 0; i < model_count; i++) {
      held = held || (models[i].has_pipe && !models[i].lossy && owed(models[i]) == used);
    }
    if (!held) fail("the ring is full for lossy outputs alone");
  }
  if (any_pipe()) {
    // The tail is the position of the output furthest behind.
    if (furthest == nullptr || ring_tail != furthest->pos.send_pos) {
      fail("ring_tail is not the position of the output furthest behind");
    }
  }
  // Once all have caught up the ring starts again at 0, every record with it.
  if (any_pipe() ? all_caught_up : used == 0) {
    if (ring_head != 0 || ring_tail != 0) fail("all have caught up but the ring is not at 0");
    for (const output *o = outputs; o != nullptr; o = o->link) {
      if (o->pos.send_pos != 0) fail("all have caught up but a record is at %u", o->pos.send_pos);
    }
  }
}

// As the event loop does at the top of each iteration once input has ended: a line left
// unfinished gets its newline as soon as there is room for it and someone to receive it.
void end_line_if_input_ended() {
  if (!input_done) return;
  end_last_line();
  if (!last_byte_newline && used < CAPACITY) {
    if (any_pipe()) {
      own_at = stream.size();
      stream.push_back('\n');
      used++;
    }
    last_byte_newline = true;
  }
}

void do_tee_read(uint8_t how);
void pass();

void do_read() {
  uint8_t how = next_byte();
  if (how >= 0xe0) {
    do_tee_read(how);
    return;
  }
  switch (how % 16) {
    case 0: read_kind = REFUSE_EAGAIN; break;
    case 1: read_kind = REFUSE_EINTR; break;
    case 2: read_kind = AT_END; break;
    case 3: read_kind = READ_ERROR; break;
    default:
      read_kind = GIVE;
      read_offer = next_size();
      offer_ends_line = how & 16;
  }
  // The loop reads only while input is open and the ring has room.
  if (input_done || ring_free() == 0) return;
  read_input();
  if (read_kind == AT_END || read_kind == READ_ERROR) input_ended = true;
  // Every pass of the loop ends with the tail recomputed and the lossy skip, writes or none.
  recompute_tail();
  skip_lossy();
  model_recompute();
}

// A read by the zero-copy path, as the loop makes it when standard input is readable: the
// pipe holds some bytes (now and then below a page), some outputs' pipes have refused bytes
// before, tee goes to every output that has caught up and whose pipe has not, and the reads
// that follow must take at least what the largest tee gave. Each output then owes what the
// reads took beyond what tee gave it; the loop counts what tee gave as progress and ends its
// pass with the tail recomputed. Now and then another reader empties the pipe first, and the
// path must end for good.
void do_tee_read(uint8_t how) {
  waiting = how & 16 ? 1 + next_byte() * 32u : next_size();
  step_thief = (how & 15) == 0;
  uint8_t refused = next_byte() & next_byte();
  read_offer = next_size();
  uint8_t kind = next_byte();
  step_flowing = (kind & 16) != 0;
  static const int errors[] = {EAGAIN, EINTR, EINVAL, ENOSYS, EPERM, ENOMEM};
  tee_kind = kind % 16 < 10 ? GIVE : REFUSE_EAGAIN;
  tee_errno = errors[kind % 16 < 10 ? 0 : (kind % 16 - 10) % 6];
  tee_budget = next_size();
  for (int i = 0; i < model_count; i++) {
    if (refused >> i & 1) {
      mark_full(models[i].record);
    } else {
      mark_writable(models[i].record);
    }
  }
  if (input_done || ring_free() == 0) return;

  bool eligible[MAX_OUTPUTS];
  for (int i = 0; i < model_count; i++) {
    const model_output &m = models[i];
    eligible[i] = m.has_pipe && !m.record->pos.known_full && owed(m) == 0 && !m.gap_open &&
                  !m.dropping_line;
    step_given[i] = 0;
    step_line_open[i] = m.line_open;
    step_tried[i] = false;
  }
  bool was_on = zero_copy_model;
  size_t offered = waiting;
  step_room = read_size();
  step_count = step_flowing || offered > step_room ? step_room : offered;
  step_read = 0;
  tee_step = true;
  uint32_t asked = 0;
  tee_and_read(step_flowing, &asked);
  tee_step = false;
  waiting = 0;  // what is left in the pipe is read by later reads, which make the same bytes

  size_t most = 0;
  for (int i = 0; i < model_count; i++) most = step_given[i] > most ? step_given[i] : most;
  if (step_read < most) {
    zero_copy_model = false;  // the reads came up short: someone else reads the pipe
    ring_model_thefts++;
  }
  if (most != 0 && step_read >= most && read_offer < most) ring_model_catch_ups++;
  if (zero_copy != zero_copy_model) fail("the zero-copy path is %s", zero_copy ? "on" : "off");
  // The loop takes a read below this as one that emptied the pipe.
  if (asked != (most != 0 ? step_count : step_room)) fail("the step says it asked %u", asked);
  bool worth = step_count >= ZERO_COPY_MIN;
  for (int i = 0; i < model_count; i++) {
    model_output &m = models[i];
    size_t got = step_given[i] < step_read ? step_given[i] : step_read;
    m.next -= step_given[i] - got;
    m.taken -= step_given[i] - got;
    if (got != step_given[i]) m.line_open = got != 0 ? stream[m.next - 1] != '\n' : step_line_open[i];
    if (m.record->pos.tee_given != got) {
      fail("output %d: tee gave it %u, not %zu", i, m.record->pos.tee_given, got);
    }
    if (was_on && zero_copy_model && eligible[i] && worth && !step_tried[i]) {
      fail("output %d has caught up but was not given the bytes by tee", i);
    }
  }
  // The loop's pass follows the read; here the pipes of the outputs behind take nothing in
  // it (what they take is the send operations' to choose), and what tee gave is progress.
  write_kind = REFUSE_EAGAIN;
  for (int i = 0; i < model_count; i++) take_progress(models[i].record);  // forget earlier passes
  pass();
  for (int i = 0; i < model_count; i++) {
    if (models[i].record->pos.tee_given != 0) fail("output %d: tee's bytes still in hand", i);
    if (take_progress(models[i].record) != (step_given[i] != 0 && step_read != 0)) {
      fail("output %d: its progress is wrong", i);
    }
  }
}

// How much a pipe takes, or why it takes nothing.
void set_write(uint8_t how) {
  write_kind = how % 8 == 0 ? REFUSE_EAGAIN : how % 8 == 1 ? REFUSE_EINTR : GIVE;
  write_budget = write_kind == GIVE ? next_size() : 0;
}

// One write to an output, as the loop makes it when the output's pipe is writable: what is
// left of a line it landed in is skipped first.
void send(model_output &m) {
  if (m.record->pipe_fd == -1) return;
  size_t before = m.next;
  bool had_pipe = m.has_pipe;
  model_drop_line_rest(m);
  send_output(m.record);
  if (m.next != before || had_pipe != m.has_pipe) model_recompute();
}

// As the loop gives an output up once no more input can come: its pipe is set aside, still
// open, and what it was owed is lost to it.
void set_aside(model_output &m) {
  int fd = set_pipe_aside(m.record);
  if (fd == -1) return;
  close(fd);  // the drain's, before the stop; its reader keeps what the pipe holds
  model_pipe_closed(m);
  ring_model_set_asides++;
  recompute_tail();
  skip_lossy();
  model_recompute();
}

// As a scan starts late the logger of an output whose start failed: it begins where a new one
// would, owing nothing.
void restart(model_output &m) {
  if (m.started) return;
  int fds[2];
  if (pipe(fds) != 0) return;
  restart_output(m.record);
  m.record->pipe_fd = fds[1];
  m.reader = fds[0];
  m.has_pipe = true;
  m.started = true;
  m.start = m.next = stream.size();
  ring_model_restarts++;
  recompute_tail();
  skip_lossy();
  model_recompute();
}

// One write to an output; or, for a write byte of 0xf0 or more (whose high bits say nothing
// about the write), the set-aside of its pipe (0xf8 and up) or the late start of its logger.
void do_send() {
  uint8_t which = next_byte();
  uint8_t how = next_byte();
  set_write(how);
  if (model_count == 0) return;
  model_output &m = models[which % model_count];
  if (how >= 0xf8) {
    set_aside(m);
  } else if (how >= 0xf0) {
    restart(m);
  } else {
    send(m);
  }
}

// The loop's pass, send_outputs: every output that is owed bytes and whose pipe is not known
// to be full is written once, in list order (what is left of a line it landed in skipped
// first), and the tail is recomputed once at the end. Once input has ended, the marker of an
// open gap is owed alone, after the rest of a line it landed in; one that has nothing to say
// closes without a write.
void pass() {
  bool tried[MAX_OUTPUTS] = {};
  for (int i = 0; i < model_count; i++) {
    model_output &m = models[i];
    if (!m.has_pipe || m.record->pos.known_full) continue;
    if (owed(m) != 0) model_drop_line_rest(m);
    tried[i] = owed(m) != 0 || (input_ended && m.gap_open);
  }
  send_outputs();
  for (int i = 0; i < model_count; i++) {
    model_output &m = models[i];
    if (tried[i] && input_ended && m.has_pipe && m.gap_open && owed(m) == 0 && !m.dropping_line &&
        marker_text(m).empty()) {
      close_gap(m);
    }
  }
  model_recompute();
}

// One loop iteration in which every pipe has room.
void do_send_all() {
  set_write(next_byte());
  for (int i = 0; i < model_count; i++) mark_writable(models[i].record);
  pass();
}

void drop(int i) {
  output **link = &outputs;
  while (*link != models[i].record) link = &(*link)->link;
  *link = models[i].record->link;
  free_output(models[i].record);
  if (models[i].reader != -1) close(models[i].reader);
  models[i] = models[--model_count];
}

// A scan: new outputs (some whose logger could not be started), then the drops, then the tail.
void do_scan() {
  uint8_t added = next_byte();
  uint8_t dropped = next_byte();
  int old_count = model_count;
  for (int k = 0; k < (added & 3) && model_count < MAX_OUTPUTS; k++) {
    uint32_t head = ring_head;
    output *o = new_output("logger", {0, next_inode++});
    if (o == nullptr || outputs != o) fail("new_output did not put the record first");
    if (o->pos.send_pos != head || o->pipe_fd != -1) fail("a new record is not at ring_head");
    model_output &m = models[model_count++];
    m = {};
    m.record = o;
    m.reader = -1;
    m.start = m.next = stream.size();
    m.lossy = m.ever_lossy = (added >> (5 + k) & 1) != 0;
    o->lossy = m.lossy;
    int fds[2];
    bool starts = (added >> (2 + k) & 1) == 0;
    if (starts && pipe(fds) == 0) {
      o->pipe_fd = fds[1];
      m.reader = fds[0];
      m.has_pipe = true;
      m.started = true;
    }
  }
  for (int i = old_count - 1; i >= 0; i--) {
    if (dropped >> i & 1) drop(i);
  }
  recompute_tail();
  skip_lossy();
  model_recompute();
}

// The logger of an output goes away: the next write to its pipe fails. Or its directory gets
// or loses the file "lossy", as the scan finds it.
void do_gone() {
  uint8_t which = next_byte();
  if (model_count == 0) return;
  model_output &m = models[(which & 127) % model_count];
  if (which & 128) {
    m.lossy = !m.lossy;
    m.ever_lossy = m.ever_lossy || m.lossy;
    m.record->lossy = m.lossy;
    recompute_tail();  // as the scan that finds it ends
    skip_lossy();
    model_recompute();
    return;
  }
  if (m.reader == -1) return;
  close(m.reader);
  m.reader = -1;
}

// After the last operation: input ends, and the loop runs on until it would return. Every
// output that still has a pipe must then have been sent every byte it is owed.
void drain() {
  if (!input_done) {
    input_done = 1;  // the stop event
    input_ended = true;
  }
  write_kind = GIVE;
  write_budget = SIZE_MAX;
  for (int round = 0; round < 6; round++) {
    end_line_if_input_ended();
    if (ring_head == ring_tail && last_line_ended() && !marker_owed()) break;
    for (int i = 0; i < model_count; i++) mark_writable(models[i].record);
    pass();
    if (!any_pipe()) {
      recompute_tail();  // a scan empties a ring that nobody can take
      model_recompute();
    }
    check_ring();
  }
  if (ring_head != ring_tail || !last_line_ended()) fail("the ring never drains");
  // A gap still open got its marker in the loop's passes, as the only bytes it was owed.
  if (marker_owed()) fail("a marker is still owed");
  for (int i = 0; i < model_count; i++) {
    if (models[i].has_pipe && models[i].gap_open) fail("output %d: its last marker did not go", i);
  }
  for (int i = 0; i < model_count; i++) {
    const model_output &m = models[i];
    if (m.has_pipe && owed(m) != 0) fail("output %d was not sent everything", i);
    if (m.has_pipe &&
        m.record->accounts.taken + m.record->accounts.dropped !=
            input_between(m.start, stream.size())) {
      fail("output %d: written and dropped are not all it was owed", i);
    }
  }
}

void reset() {
  while (model_count > 0) drop(model_count - 1);
  zero_copy = true;
  zero_copy_model = true;
  ring_head = 0;
  ring_tail = 0;
  input_done = 0;
  end_last_line();  // with no output and an empty ring this only forgets the last byte
  recompute_tail();  // and this forgets that the ring ended with a newline of its own
  stream.clear();
  own_at = SIZE_MAX;
  used = 0;
  input_ended = false;
  last_byte_newline = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  signal(SIGPIPE, SIG_IGN);
  trace = getenv("RING_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  active = true;
  reset();
  input = data;
  input_size = size;
  input_pos = 0;
  while (input_pos < input_size) {
    end_line_if_input_ended();
    check_ring();
    uint8_t op = next_byte() % 8;
    if (trace) {
      fprintf(stderr, "ring_fuzz: operation %d at input byte %zu, before it:\n", op, input_pos);
      dump_state();
    }
    switch (op) {
      case 0: case 1: do_read(); break;
      case 2: case 3: do_send(); break;
      case 4: do_send_all(); break;
      case 5: case 6: do_scan(); break;
      case 7: do_gone(); break;
    }
    check_ring();
  }
  drain();
  active = false;
  return 0;
}
