// The lossy loggers' pipes: one enlarged counts against the most there may be for as long as
// it is open.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fanrelay/lossy.h"
#include "fanrelay/ring.h"

namespace {

// A pipe of 1 MiB counts for as long as it is open: until the delivery unit closes it (its
// reader has gone) or the scan drops its record, and also while it is set aside for the
// drain, until the record is dropped.
TEST(Lossy, AnEnlargedPipeCountsUntilItIsClosed) {
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/lossy_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  ASSERT_EQ(mkdir("x", 0700), 0);
  close(open("x/lossy", O_WRONLY | O_CREAT, 0600));
  enum class way { closed, dropped, set_aside_then_dropped };
  for (way w : {way::closed, way::dropped, way::set_aside_then_dropped}) {
    SCOPED_TRACE(static_cast<int>(w));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    output *o = new_output("x", {0, 0});
    o->pipe_fd = fds[1];
    int before = enlarged_pipe_count();
    note_lossy(o);
    ASSERT_TRUE(o->lossy);
    ASSERT_EQ(enlarged_pipe_count(), before + 1);
    if (w == way::closed) {
      close(fds[0]);
      ring_head = 1;  // one byte owed, which the write finds no reader for
      send_output(o);
      EXPECT_EQ(o->pipe_fd, -1);
      forget_closed_pipes();  // as the next scan begins
      EXPECT_EQ(enlarged_pipe_count(), before);
    } else {
      if (w == way::set_aside_then_dropped) {
        o->drain = {true, set_pipe_aside(o)};  // as the stop keeps it
        forget_closed_pipes();
        EXPECT_EQ(enlarged_pipe_count(), before + 1);  // still open, for the drain
        close(o->drain.fd);
      }
      forget_pipe(o);  // as the scan drops the record
      EXPECT_EQ(enlarged_pipe_count(), before);
      close(fds[0]);
    }
    outputs = o->link;
    free_output(o);
    ring_head = ring_tail = 0;
  }
  unlink("x/lossy");
  rmdir("x");
  rmdir(dir);
}

}  // namespace
