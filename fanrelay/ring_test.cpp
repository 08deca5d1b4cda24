// The ring's rules, position by position.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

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
    end_last_line();  // forget the last byte of an earlier test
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
    uint32_t got = (ring_head - before) & RING_MASK;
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
    output *o = new_output("x", 0);
    o->pipe_fd = p.w;
    o->send_pos = send_pos;
    if (reader != nullptr) {
      *reader = p.r;
    } else {
      close(p.r);
    }
    return o;
  }

  Pipe input;
  int saved_stdin;
};

TEST_F(Ring, OneOutputTakesAllAndTheRingResets) {
  int reader;
  output *o = add_output(0, &reader);
  EXPECT_EQ(read_once(100), 100u);
  send_output(o);
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(ring_tail, 0u);
  EXPECT_EQ(o->send_pos, 0u);
  close(reader);
}

TEST_F(Ring, PartlySentOutputHoldsTheTail) {
  output *o = add_output(0);
  ring_head = 100;
  o->send_pos = 40;
  recompute_tail();
  EXPECT_EQ(ring_tail, 40u);
  EXPECT_EQ(ring_free(), RING_SIZE - 1 - 60);
}

TEST_F(Ring, TwoOutputsTheSlowerSetsTheTail) {
  int ra, rb;
  output *a = add_output(0, &ra);
  output *b = add_output(0, &rb);
  ASSERT_EQ(read_once(100), 100u);
  send_output(a);
  EXPECT_EQ(a->send_pos, 100u);
  EXPECT_EQ(ring_tail, 0u);
  send_output(b);
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(a->send_pos, 0u);
  EXPECT_EQ(b->send_pos, 0u);
  close(ra);
  close(rb);
}

TEST_F(Ring, ReadSizes) {
  add_output(0);
  // Empty ring at 0: one byte short of the buffer; then it is full.
  EXPECT_EQ(read_once(RING_SIZE + 1000), RING_SIZE - 1);
  EXPECT_EQ(ring_free(), 0u);
  // Tail 1192 bytes and head 92 bytes before the end of the buffer: 92 bytes to the end,
  // then from the start up to one byte before the tail.
  ring_tail = RING_SIZE - 1192;
  ring_head = RING_SIZE - 92;
  outputs->send_pos = ring_tail;
  EXPECT_EQ(read_once(RING_SIZE + 1000), 92u);
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(read_once(RING_SIZE + 1000), RING_SIZE - 1193);
  EXPECT_EQ(ring_free(), 0u);
}

TEST_F(Ring, WrappedOutputIsSentInTwoRuns) {
  int reader;
  output *o = add_output(RING_SIZE - 1192, &reader);
  ring_tail = RING_SIZE - 1192;
  ring_head = 500;
  send_output(o);
  EXPECT_EQ(o->send_pos, 0u);
  EXPECT_EQ(ring_tail, 0u);
  send_output(o);
  EXPECT_EQ(ring_head, 0u);  // caught up: reset
  char buf[4096];
  EXPECT_EQ(read(reader, buf, sizeof buf), 1192 + 500);
  close(reader);
}

TEST_F(Ring, TailFollowsTheOutputFurthestBehind) {
  output *far = add_output(RING_SIZE - 1192);
  add_output(300);
  ring_head = 500;
  recompute_tail();
  EXPECT_EQ(ring_tail, RING_SIZE - 1192);

  // A new record starts at the head and holds nothing back.
  ring_head = 5000;
  far->send_pos = 0;
  recompute_tail();
  output *fresh = new_output("new", 1);
  fresh->pipe_fd = dup(far->pipe_fd);
  EXPECT_EQ(fresh->send_pos, 5000u);
  recompute_tail();
  EXPECT_EQ(ring_tail, 0u);

  // Outputs without a pipe take no part.
  output *idle = new_output("idle", 2);
  idle->send_pos = 4999;
  recompute_tail();
  EXPECT_EQ(ring_tail, 0u);

  // Dropping the slowest moves the tail to the next one behind.
  far->pipe_fd = -1;
  recompute_tail();
  EXPECT_EQ(ring_tail, 300u);
}

TEST_F(Ring, NoOutputWithAPipeEmptiesTheRing) {
  output *idle = new_output("idle", 2);
  ring_head = 4000;
  ring_tail = 100;
  idle->send_pos = 100;
  recompute_tail();
  EXPECT_EQ(ring_head, 0u);
  EXPECT_EQ(ring_tail, 0u);
  EXPECT_EQ(idle->send_pos, 0u);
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

}  // namespace
