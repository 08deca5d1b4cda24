// The status report's lines: names quoted where they must be, and the fields as the ring and
// the records hold them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fanrelay/ring.h"
#include "fanrelay/status.h"

void err_arg(const char *, const char *) {}
double now_seconds() { return 1000; }

namespace {

std::string quoted(const char *name) {
  char buf[4 * 256 + 8];
  return std::string(buf, quote_name(name, buf, sizeof buf));
}

TEST(Status, NamesQuotedWhereTheyMustBe) {
  // name | as the report writes it: plain unless it holds a space, '"', '=' or a control
  // character; in quotes with \", \\, \n, \t and \xHH escapes otherwise.
  const struct {
    const char *name, *written;
  } rows[] = {
      {"main", "main"},
      {"back\\slash", "back\\slash"},  // nothing to quote: the backslash stays as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above 127 are not control characters
      {"a b", "\"a b\""},
      {"x=y", "\"x=y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"t\tb", "\"t\\tb\""},
      {"n\nl", "\"n\\nl\""},
      {"bs\\ and space", "\"bs\\\\ and space\""},
      {"\x01\x1f\x7f", "\"\\x01\\x1f\\x7f\""},
      {"", "\"\""},
  };
  for (const auto &row : rows) EXPECT_EQ(quoted(row.name), row.written) << row.name;
}

TEST(Status, OneLineForTheInputThenOnePerRecord) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  bytes_read = 5000;
  ring_head = 300;
  ring_tail = 100;
  output *idle = new_output("idle one", 1);  // no process
  idle->accounts.read_base = 5000;
  output *lossy = new_output("lossy", 2);
  lossy->pipe_fd = fds[1];
  lossy->logger_pid = 42;
  lossy->lossy = 1;
  lossy->pos.send_pos = 100;
  lossy->accounts.taken = 3000;
  lossy->accounts.dropped = 1800;
  lossy->watch.stalled_since = {};
  output *slow = new_output("slow", 3);
  slow->pipe_fd = fds[1];
  slow->logger_pid = 43;
  slow->pos.send_pos = 300;
  slow->accounts.taken = 5000;
  slow->watch.stalled_since = {true, 1000 - 7.9};  // seven whole seconds
  for (int state = 0; state < 3; state++) {
    input_done = state == 2;
    report_status(state == 2 ? input_state::ended : state == 1 ? input_state::hung_up : input_state::open);
  }
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  const std::string loggers =
      "fanrelay: status: logger=slow pid=43 taken=5000 behind=0 dropped=0 lossy=no stalled=7\n"
      "fanrelay: status: logger=lossy pid=42 taken=3000 behind=200 dropped=1800 lossy=yes "
      "stalled=0\n"
      "fanrelay: status: logger=\"idle one\" pid=0 taken=0 behind=0 dropped=0 lossy=no stalled=0\n";
  EXPECT_EQ(got, "fanrelay: status: read=5000 loggers=3 ring=200 input=open\n" + loggers +
                     "fanrelay: status: read=5000 loggers=3 ring=200 input=hung-up\n" + loggers +
                     "fanrelay: status: read=5000 loggers=3 ring=200 input=ended\n" + loggers);
  lossy->pipe_fd = slow->pipe_fd = -1;
}

}  // namespace
