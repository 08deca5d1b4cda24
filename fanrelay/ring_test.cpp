// The ring's rules, position by position.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fanrelay/ring.h"

void err_arg(const char *, const char *) {}

namespace {

struct Pipe {
  int r, w;
};

// A pipe that holds more than the ring, so that a test can offer more than one read takes.
Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 2 * RING_SIZE), static_cast<int>(2 * RING_SIZE));
  return {fds[0], fds[1]};
}

class Ring : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    while (outputs != nullptr) {
      output *next = outputs->link;
      free_output(outputs);
      outputs = next;
    }
    ring_head = ring_tail = 0;
    input_done = 0;
    end_last_line();   // forget the last byte of an earlier test
    recompute_tail();  // and whether the ring ended with a newline of its own
    input = make_pipe();
    saved_stdin = dup(0);
    dup2(input.r, 0);
    close(input.r);
  }
  void TearDown() override {
    close(input.w);
    dup2(saved_stdin, 0);
    close(saved_stdin);
  }

  // Puts n bytes into standard input and reads once; returns how many were taken.
  uint32_t read_once(size_t n) {
    std::string bytes(n, 'x');
    EXPECT_EQ(write(input.w, bytes.data(), n), static_cast<ssize_t>(n));
    uint32_t before = ring_head;
    read_input();
    uint32_t got = ring_head - before;
    drain_stdin();
    return got;
  }

  void drain_stdin() {
    int flags = fcntl(0, F_GETFL);
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    char buf[65536];
    while (read(0, buf, sizeof buf) > 0) {
    }
    fcntl(0, F_SETFL, flags);
  }

  // A record with a real pipe whose reader the test holds in *reader.
  output *add_output(uint32_t send_pos, int *reader = nullptr) {
    Pipe p = make_pipe();
    output *o = new_output("x", {0, 0});
    o->pipe_fd = p.w;
    o->pos.send_pos = send_pos;
    if (reader != nullptr) {
      *reader = p.r;
    } else {
      close(p.r);
    }
    return o;
  }

  // Puts text into standard input and reads it all into the ring.
  void read_text(const std::string &text) {
    ASSERT_EQ(write(input.w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    size_t got = 0;
    while (got < text.size()) {
      uint32_t before = ring_head;
      ASSERT_GT(read_input(), 0);
      got += ring_head - before;
    }
  }

  // A lossy record whose reader (kept in *reader) reads nothing: its pipe is full.
  output *add_stuck_lossy(int *reader) {
    output *o = add_output(ring_head, reader);
    o->lossy = 1;
    fcntl(o->pipe_fd, F_SETFL, O_NONBLOCK);
    std::string block(4096, 'p');
    while (write(o->pipe_fd, block.data(), block.size()) > 0) {
    }
    return o;
  }

  // Reads everything its pipe holds, past the bytes that filled it.
  static std::string read_all(int reader) {
    fcntl(reader, F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    size_t filler = got.find_first_not_of('p');
    return filler == std::string::npos ? "" : got.substr(filler);
  }

  // Every input byte read since o's logger was started is taken, dropped or still owed, as
  // the status report counts them.
  static void expect_accounted(const output *o) {
    EXPECT_EQ(bytes_taken(o) + bytes_dropped(o) + behind_input(o),
              bytes_read - o->accounts.read_base);
  }

  Pipe input;
  int saved_stdin;
};

// Lines of the given length (newline included) up to count bytes, the last one cut short.
std::string lines_of(size_t length, size_t count) {
  std::string text;
  for (size_t i = 0; text.size() < count; i++) {
    std::string line = std::to_string(i);
    line.resize(length - 1, '.');
    text += line + "\n";
  }
  text.resize(count);
  return text;
}

TEST_F(Ring, OneOutputTakesAllAndTheRingResets) {
  int reader;
  output *o = add_output(0, &reader);
  EXPECT_EQ(read_once(100), 100u);
  send_output(o);
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(ring_tail, 0u);
  EXPECT_EQ(o->pos.send_pos, 0u);
  close(reader);
}

TEST_F(Ring, PartlySentOutputHoldsTheTail) {
  output *o = add_output(0);
  ring_head = 100;
  o->pos.send_pos = 40;
  recompute_tail();
  EXPECT_EQ(ring_tail, 40u);
  EXPECT_EQ(ring_free(), RING_SIZE - 60);
}

TEST_F(Ring, TwoOutputsTheSlowerSetsTheTail) {
  int ra, rb;
  output *a = add_output(0, &ra);
  output *b = add_output(0, &rb);
  ASSERT_EQ(read_once(100), 100u);
  send_output(a);
  EXPECT_EQ(a->pos.send_pos, 100u);
  EXPECT_EQ(ring_tail, 0u);
  send_output(b);
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(a->pos.send_pos, 0u);
  EXPECT_EQ(b->pos.send_pos, 0u);
  close(ra);
  close(rb);
}

TEST_F(Ring, ReadSizes) {
  add_output(0);
  // Empty ring at 0: the whole buffer, a full pipe's worth; then it is full, and an output
  // at the tail is owed all of it.
  EXPECT_EQ(read_once(RING_SIZE + 1000), RING_SIZE);
  EXPECT_EQ(ring_free(), 0u);
  EXPECT_EQ(ring_used(), RING_SIZE);
  EXPECT_EQ(behind_input(outputs), RING_SIZE);
  EXPECT_TRUE(owed_bytes(outputs));
  // Tail 1192 bytes and head 92 bytes before the end of the buffer: 92 bytes to the end
  // (less than a page: all of it), then from the start whole pages up to the tail, then the
  // rest, less than a page.
  ring_tail = RING_SIZE - 1192;
  ring_head = RING_SIZE - 92;
  outputs->pos.send_pos = ring_tail;
  EXPECT_EQ(read_once(RING_SIZE + 1000), 92u);
  EXPECT_EQ(ring_index(ring_head), 0u);
  EXPECT_EQ(read_once(RING_SIZE + 1000), 15 * PAGE_SIZE);
  EXPECT_EQ(read_once(RING_SIZE + 1000), RING_SIZE - 1192 - 15 * PAGE_SIZE);
  EXPECT_EQ(ring_free(), 0u);
  // From an input pipe smaller than the ring, a read asks no more than it holds.
  outputs->pos.send_pos = ring_tail = ring_head = 0;
  ASSERT_EQ(fcntl(0, F_SETPIPE_SZ, 4 * PAGE_SIZE), static_cast<int>(4 * PAGE_SIZE));
  choose_zero_copy(1);
  EXPECT_EQ(read_size(), 4 * PAGE_SIZE);
  ASSERT_EQ(fcntl(0, F_SETPIPE_SZ, 2 * RING_SIZE), static_cast<int>(2 * RING_SIZE));
  choose_zero_copy(1);
  EXPECT_EQ(read_size(), RING_SIZE);
}

TEST_F(Ring, WrappedOutputIsSentInTwoRuns) {
  int reader;
  output *o = add_output(RING_SIZE - 1192, &reader);
  ring_tail = RING_SIZE - 1192;
  ring_head = RING_SIZE + 500;
  send_output(o);
  EXPECT_EQ(o->pos.send_pos, RING_SIZE);  // index 0
  EXPECT_EQ(ring_tail, RING_SIZE);
  send_output(o);
  EXPECT_EQ(ring_head, 0u);  // caught up: reset
  char buf[4096];
  EXPECT_EQ(read(reader, buf, sizeof buf), 1192 + 500);
  close(reader);
}

TEST_F(Ring, TailFollowsTheOutputFurthestBehind) {
  output *far = add_output(RING_SIZE - 1192);
  output *near = add_output(RING_SIZE + 300);
  ring_head = RING_SIZE + 500;
  recompute_tail();
  EXPECT_EQ(ring_tail, RING_SIZE - 1192);

  // A new record starts at the head and holds nothing back.
  ring_head = RING_SIZE + 5000;
  far->pos.send_pos = RING_SIZE;
  recompute_tail();
  output *fresh = new_output("new", {0, 1});
  fresh->pipe_fd = dup(far->pipe_fd);
  EXPECT_EQ(fresh->pos.send_pos, RING_SIZE + 5000);
  recompute_tail();
  EXPECT_EQ(ring_tail, RING_SIZE);

  // Outputs without a pipe take no part.
  output *idle = new_output("idle", {0, 2});
  idle->pos.send_pos = RING_SIZE + 4999;
  recompute_tail();
  EXPECT_EQ(ring_tail, RING_SIZE);

  // Dropping the slowest moves the tail to the next one behind.
  far->pipe_fd = -1;
  recompute_tail();
  EXPECT_EQ(ring_tail, near->pos.send_pos);
}

TEST_F(Ring, NoOutputWithAPipeEmptiesTheRing) {
  output *idle = new_output("idle", {0, 2});
  ring_head = 4000;
  ring_tail = 100;
  idle->pos.send_pos = 100;
  recompute_tail();
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(ring_tail, 0u);
  EXPECT_EQ(idle->pos.send_pos, 0u);
}

TEST_F(Ring, EndOfInputAndErrors) {
  add_output(0);
  // Nothing to read now on a non-blocking descriptor is not the end.
  int flags = fcntl(0, F_GETFL);
  fcntl(0, F_SETFL, flags | O_NONBLOCK);
  read_input();
  EXPECT_EQ(input_done, 0);
  fcntl(0, F_SETFL, flags);
  close(input.w);
  input.w = open("/dev/null", O_WRONLY);
  read_input();
  EXPECT_EQ(input_done, 1);
}

TEST_F(Ring, ReaderGoneClosesThePipe) {
  int gone_reader, other_reader;
  output *gone = add_output(0, &gone_reader);
  output *other = add_output(0, &other_reader);
  close(gone_reader);
  ASSERT_EQ(read_once(10), 10u);
  EXPECT_EQ(send_output(gone), 0);
  EXPECT_EQ(gone->pipe_fd, -1);
  EXPECT_EQ(ring_tail, 0u);  // the other output still needs the bytes
  EXPECT_EQ(send_output(other), 10);
  EXPECT_EQ(other->pipe_fd != -1, true);
  EXPECT_EQ(ring_head, 0u);
  char buf[16];
  EXPECT_EQ(read(other_reader, buf, sizeof buf), 10);
  close(other_reader);
}

TEST_F(Ring, PartialLastLineGetsANewline) {
  int reader;
  output *o = add_output(0, &reader);
  ASSERT_EQ(read_once(3), 3u);  // "xxx", no newline
  EXPECT_FALSE(last_line_ended());
  end_last_line();
  EXPECT_TRUE(last_line_ended());
  EXPECT_EQ(ring_head, 4u);
  EXPECT_EQ(ring_buf[3], '\n');
  send_output(o);
  char buf[8];
  EXPECT_EQ(read(reader, buf, sizeof buf), 4);
  close(reader);
}

// The lines of a gap are counted eight bytes at a time: bytes that differ from a newline by
// one bit (its high bit, its low bits), or that are zero or all ones, are not newlines,
// wherever they lie in a word.
TEST_F(Ring, GapLinesCountOnlyNewlines) {
  int reader;
  output *o = add_stuck_lossy(&reader);
  const char kinds[] = {'\n', '\x8a', '\x0b', '\x08', '\x0e', '\x2a', '\0', '\xff', 'x'};
  std::string text(RING_SIZE, 'x');
  uint32_t state = 7;
  for (char &c : text) {
    state = state * 1103515245 + 12345;
    c = kinds[(state >> 16) % sizeof kinds];
  }
  text.back() = '\n';
  read_text(text);
  ASSERT_EQ(ring_free(), 0u);
  recompute_tail();
  skip_lossy();
  EXPECT_EQ(o->accounts.dropped, RING_SIZE);
  EXPECT_EQ(o->gap.lines, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
  close(reader);
}

// A lossy output that reads nothing, alone: once the ring is full it lands at ring_head, and
// since that is inside a line, the rest of the line goes too. Its marker comes before the
// first bytes after the gap, once its pipe takes it.
TEST_F(Ring, LossyAloneSkipsEverythingAndMarksTheGap) {
  int reader;
  output *o = add_stuck_lossy(&reader);
  std::string text = lines_of(100, RING_SIZE);  // 655 whole lines and 36 bytes
  read_text(text);
  ASSERT_EQ(ring_free(), 0u);
  recompute_tail();
  skip_lossy();
  EXPECT_EQ(ring_head, 0u);  // nothing held: the ring starts again
  EXPECT_EQ(o->accounts.dropped, RING_SIZE);
  EXPECT_EQ(o->gap.lines, 655u);
  EXPECT_TRUE(o->gap.dropping_line);
  expect_accounted(o);

  read_text("rest of it\nnext\n");
  EXPECT_EQ(send_output(o), 0);  // the rest of the line is dropped; the pipe takes nothing
  EXPECT_EQ(o->gap.bytes, RING_SIZE + 11);
  EXPECT_EQ(o->gap.lines, 656u);
  expect_accounted(o);
  EXPECT_EQ(read_all(reader), "");
  EXPECT_EQ(send_output(o), 5);
  EXPECT_EQ(read_all(reader), "fanrelay: dropped 656 lines, 65547 bytes\nnext\n");
  EXPECT_FALSE(o->gap.open);
  EXPECT_EQ(o->gap.closed_bytes, RING_SIZE + 11);
  expect_accounted(o);
  close(reader);
}

// Beside a lossless output, a lossy one lands at the first line start at or after the
// lossless output's position (lines of 100 bytes: starts at multiples of 100), and the
// lossless one holds the rest of the ring.
TEST_F(Ring, LossyLandsAtTheFirstLineStartAfterTheSlowestLossless) {
  // lossless position | where the lossy one lands | lines dropped
  const struct {
    uint32_t lossless, land;
    uint64_t lines;
  } cases[] = {{1050, 1100, 11}, {2000, 2000, 20}, {1, 100, 1}, {RING_SIZE - 30, 0, 655}};
  for (const auto &c : cases) {
    SetUp();
    int lossless_reader, lossy_reader;
    output *lossless = add_output(0, &lossless_reader);
    output *lossy = add_stuck_lossy(&lossy_reader);
    read_text(lines_of(100, RING_SIZE));  // the last line cut short, at RING_SIZE - 36
    lossless->pos.send_pos = c.lossless;
    recompute_tail();
    skip_lossy();
    // Landing inside the last line, at ring_head, drops the rest of it as it comes.
    bool inside = c.land == 0;
    EXPECT_EQ(lossy->pos.send_pos, inside ? ring_head : c.land) << c.lossless;
    EXPECT_EQ(lossy->gap.lines, c.lines) << c.lossless;
    EXPECT_EQ(lossy->gap.dropping_line, inside ? 1 : 0) << c.lossless;
    EXPECT_EQ(ring_tail, c.lossless);
    EXPECT_EQ(ring_free(), c.lossless);
    expect_accounted(lossy);
    close(lossless_reader);
    close(lossy_reader);
    TearDown();
  }
}

// The lossless output furthest behind keeps its back-pressure beside a lossy one at the same
// place: nothing is skipped.
TEST_F(Ring, LosslessHoldsTheRingBesideALossyOne) {
  int lossless_reader, lossy_reader;
  output *lossless = add_output(0, &lossless_reader);
  output *lossy = add_stuck_lossy(&lossy_reader);
  read_text(lines_of(100, RING_SIZE));
  recompute_tail();
  skip_lossy();
  EXPECT_EQ(ring_free(), 0u);
  EXPECT_EQ(lossy->accounts.dropped, 0u);
  EXPECT_EQ(lossless->pos.send_pos, 0u);
  close(lossless_reader);
  close(lossy_reader);
}

// A line that the lossy logger had partly received when the drop began is ended with a
// newline before the marker; the rest of it counts as dropped, its newline among the lines.
TEST_F(Ring, ACutLineIsEndedBeforeTheMarker) {
  int reader;
  output *o = add_output(0, &reader);
  o->lossy = 1;
  read_text("whole\npart");
  EXPECT_EQ(send_output(o), 10);
  EXPECT_EQ(read_all(reader), "whole\npart");
  fcntl(o->pipe_fd, F_SETFL, O_NONBLOCK);
  std::string block(4096, 'p');
  while (write(o->pipe_fd, block.data(), block.size()) > 0) {
  }
  // The rest of the line, 1310 lines of 50 bytes and one of 27: a full ring.
  read_text("ial line\n" + lines_of(50, 1310 * 50) + std::string(26, 'x') + "\n");
  recompute_tail();
  skip_lossy();
  EXPECT_TRUE(o->gap.cut_line);
  read_text("after\n");
  read_all(reader);
  EXPECT_EQ(send_output(o), 6);
  EXPECT_EQ(read_all(reader), "\nfanrelay: dropped 1312 lines, 65536 bytes\nafter\n");
  EXPECT_EQ(o->accounts.dropped, RING_SIZE);
  expect_accounted(o);
  close(reader);
}

// Once input has ended, a lossy logger given up loses what remains instead of its pipe; the
// newline that ends a stream cut short is fanrelay's own and counts nowhere.
TEST_F(Ring, DropPendingAfterTheEndOfInput) {
  int reader;
  output *o = add_stuck_lossy(&reader);
  read_text("one\ntwo");
  input_done = 1;
  end_last_line();
  EXPECT_EQ(behind_input(o), 7u);
  expect_accounted(o);
  drop_pending(o);
  recompute_tail();
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(o->accounts.dropped, 7u);
  EXPECT_EQ(o->gap.lines, 1u);
  expect_accounted(o);
  read_all(reader);
  EXPECT_TRUE(write_marker(o));
  EXPECT_EQ(read_all(reader), "fanrelay: dropped 1 lines, 7 bytes\n");
  close(reader);
}

// Once its pipe is set aside (the loop gave it up) or closed (its reader has gone), an output
// is owed nothing: what it was owed then, and every byte read since, counts as dropped for it.
TEST_F(Ring, AfterAGiveUpOrAGoneReaderEveryByteReadCountsAsDropped) {
  enum class way { set_aside, reader_gone };
  for (way w : {way::set_aside, way::reader_gone}) {
    SCOPED_TRACE(static_cast<int>(w));
    SetUp();
    int reader, other_reader;
    output *o = add_output(0, &reader);
    output *other = add_output(0, &other_reader);  // holds the ring once o has gone
    read_text("one\ntwo\n");
    send_output(o);
    read_text("three\n");
    int aside = -1;
    if (w == way::set_aside) {
      aside = set_pipe_aside(o);
      EXPECT_NE(aside, -1);
    } else {
      close(reader);
      reader = -1;
      EXPECT_EQ(send_output(o), 0);
    }
    EXPECT_EQ(o->pipe_fd, -1);
    EXPECT_EQ(bytes_taken(o), 8u);
    EXPECT_EQ(bytes_dropped(o), 6u);
    expect_accounted(o);
    read_text("four\nfive\n");
    send_output(other);
    EXPECT_EQ(bytes_taken(o), 8u);
    EXPECT_EQ(bytes_dropped(o), 16u);
    expect_accounted(o);
    if (aside != -1) close(aside);
    if (reader != -1) close(reader);
    close(other_reader);
    TearDown();
  }
}

// A lossy output skipped to ring_head owes its marker before the next bytes; once reading has
// ended no bytes will come, and the marker is owed alone: the pass writes it as soon as the
// pipe has room, and counts that as progress.
TEST_F(Ring, OnceReadingHasEndedAGapsMarkerIsOwedAlone) {
  int reader;
  output *o = add_stuck_lossy(&reader);
  read_text(lines_of(64, RING_SIZE));  // whole lines only: it lands at ring_head
  recompute_tail();
  skip_lossy();
  ASSERT_TRUE(o->gap.open);
  ASSERT_FALSE(o->gap.dropping_line);
  EXPECT_FALSE(owed_bytes(o));  // while input is read, the marker waits for the next bytes
  input_done = 1;
  EXPECT_TRUE(owed_bytes(o));
  EXPECT_TRUE(marker_owed());
  EXPECT_FALSE(send_outputs());  // its pipe is full
  EXPECT_TRUE(o->pos.known_full);
  read_all(reader);
  mark_writable(o);
  EXPECT_TRUE(send_outputs());
  EXPECT_TRUE(take_progress(o));
  EXPECT_EQ(read_all(reader), "fanrelay: dropped 1024 lines, 65536 bytes\n");
  EXPECT_FALSE(owed_bytes(o));
  EXPECT_FALSE(marker_owed());
  expect_accounted(o);
  close(reader);
}

// The loop's pass: an output whose pipe took everything it was asked for may take more
// (also when the rest of a dropped line went first, so that less was written than was
// pending), one whose pipe refused or took less is known to be full and left to poll, and
// every output that took bytes says so once.
TEST_F(Ring, ThePassMarksFullOnlyThePipesThatRefused) {
  int lossy_reader, full_reader, keeping_reader;
  output *lossy = add_stuck_lossy(&lossy_reader);
  read_text(lines_of(100, RING_SIZE));  // the last line cut short
  recompute_tail();
  skip_lossy();
  ASSERT_TRUE(lossy->gap.dropping_line);
  output *full = add_stuck_lossy(&full_reader);
  full->lossy = 0;
  output *keeping = add_output(ring_head, &keeping_reader);
  read_all(lossy_reader);
  read_text("rest of it\nnext\n");
  EXPECT_TRUE(send_outputs());
  EXPECT_EQ(read_all(lossy_reader), "fanrelay: dropped 656 lines, 65547 bytes\nnext\n");
  // output | whether its pipe is known to be full | whether it took bytes
  const struct {
    output *o;
    bool full, progressed;
  } rows[] = {{lossy, false, true}, {full, true, false}, {keeping, false, true}};
  for (const auto &row : rows) {
    EXPECT_EQ(row.o->pos.known_full, row.full) << row.o->pipe_fd;
    EXPECT_EQ(take_progress(row.o), row.progressed) << row.o->pipe_fd;
    EXPECT_FALSE(take_progress(row.o));
  }
  // A pipe known to be full is not tried again until it is marked writable.
  read_all(full_reader);
  EXPECT_FALSE(send_outputs());
  mark_writable(full);
  EXPECT_TRUE(send_outputs());
  EXPECT_EQ(read_all(full_reader), "rest of it\nnext\n");
  close(lossy_reader);
  close(full_reader);
  close(keeping_reader);
}

}  // namespace
