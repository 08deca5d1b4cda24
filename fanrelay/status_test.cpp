// The status report's lines: names quoted where they must be, and the fields as the ring and
// the records hold them; the status file's metrics and its rewrite.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/ring.h"
#include "fanrelay/status.h"
#include "fanrelay/status_file.h"

namespace {

// What was written on standard error while f ran.
template <class F>
std::string said_by(F f) {
  // A temporary file rather than a pipe takes however much f writes, so f cannot block on a full
  // pipe that nobody reads until it returns.
  FILE *file = tmpfile();
  // ASSERT_NE would return without a value, which a function that returns a string cannot do; so
  // the failure is noted here and the next line leaves by hand.
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return "(no temporary file)";
  int saved = dup(2);
  dup2(fileno(file), 2);
  f();
  // Standard error is put back before anything is compared, so that gtest's own failure messages
  // go where they should and not into the captured text.
  dup2(saved, 2);
  close(saved);
  std::string got;
  char buf[4096];
  ssize_t n;
  // Descriptor 2 was a duplicate of the file's own and shared its offset, which now stands after
  // the last byte written. Without the seek the loop would read nothing.
  lseek(fileno(file), 0, SEEK_SET);
  while ((n = read(fileno(file), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  fclose(file);
  return got;
}

// The room suffices for the longest directory name: 255 bytes at four each (\xHH) and two quotes
// make 1022 of the 1032. The result is built from the length returned, not from a terminating NUL.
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

TEST(Status, ErrorLinesQuoteANameAsTheReportDoes) {
  // text | name | tail (none: err_name) | errno | the line. The name alone is quoted, also in
  // a path; everything else is written as it is.
  const struct {
    const char *text, *name, *tail;
    // With 0 the line ends after the path; any other value adds a colon and the system's text for
    // that errno. Rows without a tail go through err_name, which takes no errno, so their 0 is not
    // used.
    int error;
    const char *line;
  } rows[] = {
      {"Reader resumed: ", "main", nullptr, 0, "fanrelay: Error: Reader resumed: main\n"},
      {"Reader resumed: ", "a b", nullptr, 0, "fanrelay: Error: Reader resumed: \"a b\"\n"},
      {"Giving up on stalled reader ", "x=y", nullptr, 0,
       "fanrelay: Error: Giving up on stalled reader \"x=y\"\n"},
      {"Reader resumed: ", "x\nfanrelay: Error: forged", nullptr, 0,
       "fanrelay: Error: Reader resumed: \"x\\nfanrelay: Error: forged\"\n"},
      {"Unable to start ", "a b", "run", ENOENT,
       "fanrelay: Error: Unable to start \"a b\"/run: No such file or directory\n"},
      {"Unable to lock ", "say \"hi\"", "supervise/lock", ENOTDIR,
       "fanrelay: Error: Unable to lock \"say \\\"hi\\\"\"/supervise/lock: Not a directory\n"},
      {"Unable to start ", "norun", "run", 0, "fanrelay: Error: Unable to start norun/run\n"},
  };
  // The row with a newline in its name matters most: the escape keeps it on one line, so a
  // directory's name cannot pass for a second message.
  for (const auto &row : rows) {
    std::string got = said_by([&] {
      if (row.tail == nullptr) {
        err_name(row.text, row.name);
      } else {
        err_name_path(row.text, row.name, row.tail, row.error);
      }
    });
    EXPECT_EQ(got, row.line) << row.name;
  }
}

// The accounts are chosen to balance against 5000 bytes read: lossy has 3000 taken, 1800 dropped
// and 200 behind; slow has taken all 5000. The three reports are written in full before the pipe
// is read, so together they must fit in what a pipe holds.
TEST(Status, OneLineForTheInputThenOnePerRecord) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  bytes_read = 5000;
  // The ring holds 300 - 100 = 200 bytes. A record's behind is measured from the same head: 300 -
  // 100 = 200 for lossy, 300 - 300 = 0 for slow.
  ring_head = 300;
  ring_tail = 100;
  output *idle = new_output("idle one", {0, 1});  // no process
  // Counting for this record starts at the 5000 bytes already read, so nothing is owed to it and
  // its dropped stays 0 although it has no process and has taken nothing.
  idle->accounts.read_base = 5000;
  output *lossy = new_output("lossy", {0, 2});
  // The descriptor only marks the record as having a pipe, without which it would not count as
  // behind. The records' data is not written to it.
  lossy->pipe_fd = fds[1];
  lossy->logger_pid = 42;
  lossy->lossy = 1;
  lossy->pos.send_pos = 100;
  lossy->accounts.taken = 3000;
  lossy->accounts.dropped = 1800;
  lossy->gap.begun = 4;
  lossy->watch.stalled_since = {};
  output *slow = new_output("slow", {0, 3});
  slow->pipe_fd = fds[1];
  slow->logger_pid = 43;
  slow->pos.send_pos = 300;
  slow->accounts.taken = 5000;
  // The half second is a margin: gather_counts reads the clock again later, and the whole seconds
  // stay 7 as long as the three reports are done within half a second.
  slow->watch.stalled_since = {true, now_seconds() - 7.5};  // seven whole seconds
  // Only the input's state changes between the rounds, so the three reports must differ in their
  // first line alone.
  for (int state = 0; state < 3; state++) {
    input_done = state == 2;
    report_status(gather_counts(state == 2 ? input_state::ended
                                : state == 1 ? input_state::hung_up
                                             : input_state::open));
  }
  dup2(saved, 2);
  close(saved);
  // Descriptor 2 was the other write end and has just been replaced. Both must be closed before
  // the loop below, or read would wait for more instead of returning 0 at the end.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // The records come in the reverse of their creation, since a new one goes to the head of
  // outputs.
  const std::string loggers =
      "fanrelay: status: logger=slow pid=43 taken=5000 behind=0 dropped=0 lossy=no stalled=7 "
      "gaps=0\n"
      "fanrelay: status: logger=lossy pid=42 taken=3000 behind=200 dropped=1800 lossy=yes "
      "stalled=0 gaps=4\n"
      "fanrelay: status: logger=\"idle one\" pid=0 taken=0 behind=0 dropped=0 lossy=no stalled=0 "
      "gaps=0\n";
  EXPECT_EQ(got, "fanrelay: status: read=5000 loggers=3 ring=200 input=open\n" + loggers +
                     "fanrelay: status: read=5000 loggers=3 ring=200 input=hung-up\n" + loggers +
                     "fanrelay: status: read=5000 loggers=3 ring=200 input=ended\n" + loggers);
  // The descriptor lent to both records is closed by now, so neither may still name it when it is
  // freed.
  lossy->pipe_fd = slow->pipe_fd = -1;
  // The list is global and outlives the test: a record left here would be counted and reported by
  // the next one. The head is moved on before its record is freed, since the link is inside the
  // record.
  while (outputs != nullptr) {
    output *o = outputs;
    outputs = o->link;
    free_output(o);
  }
}

// A logger given up holds nothing back any more, whatever it did before: it has no stall, and
// every byte read since counts as dropped for it.
TEST(Status, ALoggerGivenUpHasNoStallAndDropsWhatIsReadSince) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bytes_read = 5000;
  ring_head = 300;
  ring_tail = 100;
  // The test above leaves this set after its last round, and globals carry over from one test to
  // the next.
  input_done = 0;
  output *o = new_output("deaf", {0, 1});
  o->pipe_fd = fds[1];
  o->logger_pid = 44;
  // Of the 5000 bytes read, 300 came after this record's start at 4700: 100 taken and 200 still in
  // the ring.
  o->accounts.read_base = 4700;
  o->accounts.taken = 100;
  o->pos.send_pos = 100;
  // The gathering is given the time 1000 outright, so the 12.5 seconds do not depend on the clock
  // and come out as 12.
  o->watch.stalled_since = {true, 1000 - 12.5};
  logger_counts before = gather_logger(o, 1000);
  EXPECT_EQ(before.stalled, 12);
  EXPECT_EQ(before.behind, 200u);
  // set_pipe_aside takes the pipe from the record and hands back its descriptor, which is the
  // caller's to close.
  close(set_pipe_aside(o));
  bytes_read += 600;
  logger_counts after = gather_logger(o, 1000);
  EXPECT_EQ(after.stalled, 0);
  EXPECT_EQ(after.taken, 100u);
  EXPECT_EQ(after.behind, 0u);
  // The record's share is now 5600 - 4700 = 900 bytes. With 100 taken, 800 are dropped: the 200 it
  // was behind when given up and the 600 read since.
  EXPECT_EQ(after.dropped, 800u);
  close(fds[0]);
  outputs = o->link;
  free_output(o);
}

}  // namespace

namespace {

// changed is passed straight through, and label_value sets it but does not clear it, so the caller
// must start it at false for each text.
std::string label(const char *text, bool *changed) {
  char buf[3 * 256 + 8];
  return std::string(buf, label_value(text, buf, sizeof buf, changed));
}

TEST(StatusFile, LabelValuesAsTheTextFormatReadsThem) {
  // name | label value | whether a byte was replaced. node_exporter refuses a whole file for
  // an escape other than \\, \" and \n, and for a byte that is not UTF-8; a tab and other
  // control characters are taken as they are.
  const struct {
    const char *name, *value;
    bool changed;
  } rows[] = {
      {"main", "main", false},
      {"a b", "a b", false},
      {"say \"hi\"", "say \\\"hi\\\"", false},
      {"back\\slash", "back\\\\slash", false},
      {"new\nline", "new\\nline", false},
      {"t\tb\r\x01", "t\tb\r\x01", false},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c", false},
      {"\xef\xbf\xbd", "\xef\xbf\xbd", false},  // U+FFFD itself is UTF-8
      {"bad\xff", "bad\xef\xbf\xbd", true},
      {"\xc3", "\xef\xbf\xbd", true},                          // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", true},          // overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true},  // > U+10FFFF
      {"\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx", true},
  };
  // A bad sequence is replaced byte by byte. In the last row e2 asks for three bytes but finds x
  // as the third, so e2 alone is replaced; 82 cannot begin a character and is replaced too; x is
  // then read as itself. In the row cut short, the terminating NUL fails the range of the second
  // byte, so nothing beyond it is read.
  for (const auto &row : rows) {
    bool changed = false;
    EXPECT_EQ(label(row.name, &changed), row.value) << row.name;
    EXPECT_EQ(changed, row.changed) << row.name;
  }
}

// format_metrics takes a plain function pointer, which a lambda with captures cannot become, so
// the pieces are gathered in a global. Each use must clear it first.
std::string metrics;
void add_metrics(const char *text, size_t length) { metrics.append(text, length); }

std::string read_file(const char *name) {
  std::string got;
  int fd = open(name, O_RDONLY);
  // A missing file thus differs from an empty one in a failed comparison.
  if (fd == -1) return "(none)";
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got;
}

// A served directory of its own, entered for the test, and left and removed after it.
struct served_dir {
  // mkdtemp writes the chosen name over the X's, so this must be an array of its own and not a
  // pointer to a literal.
  char path[64] = "/tmp/status_test.XXXXXX";
  char before[4096];
  served_dir() {
    // The old directory must be noted before the chdir below, as the destructor returns to it.
    EXPECT_NE(getcwd(before, sizeof before), nullptr);
    EXPECT_NE(mkdtemp(path), nullptr);
    EXPECT_EQ(chdir(path), 0);
  }
  ~served_dir() {
    // The directory is left before it is removed, so that the next test does not start in one that
    // is gone. As a destructor this also runs when an ASSERT ends the test early.
    EXPECT_EQ(chdir(before), 0);
    std::string rm = std::string("rm -rf ") + path;
    EXPECT_EQ(system(rm.c_str()), 0);
  }
};

TEST(StatusFile, MetricsWithHelpAndTypeOncePerMetricAndDirOnEverySample) {
  served_dir dir;
  // This comes after served_dir has entered the directory, since the label dir is taken from
  // getcwd at this call. The pointer itself is kept, not a copy of the name, so the text must
  // outlive the rewrites; a literal does.
  choose_status_file("metrics.prom");
  bytes_read = 900;
  ring_head = 50;
  ring_tail = 0;
  input_done = 0;
  output *a = new_output("bad\xff", {0, 1});
  a->accounts.read_base = 0;
  a->accounts.taken = 100;
  // 100 taken and 800 dropped make up the 900 read.
  a->accounts.dropped = 800;
  a->gap.begun = 3;
  a->lossy = 1;
  output *b = new_output("bad\xfe", {0, 2});  // reads the same as a, once each is U+FFFD
  b->accounts.read_base = 0;
  b->accounts.taken = 900;
  output *c = new_output("say \"hi\"\n", {0, 3});
  c->accounts.read_base = 0;
  c->pipe_fd = 1;  // for behind_input alone: nothing is written to it
  // With the ring's head at 50 the record is 50 bytes behind, which with the 850 taken makes up
  // the 900 read.
  c->pos.send_pos = 0;
  c->accounts.taken = 850;
  // The records are gathered twice, by format_metrics here and by the rewrite further down, each
  // with its own reading of the clock. Both must give 31 for the two texts to match, and the half
  // second leaves room for that.
  c->watch.stalled_since = {true, now_seconds() - 31.5};
  metrics.clear();
  format_metrics(gather_counts(input_state::hung_up), add_metrics);
  const std::string d = std::string("dir=\"") + dir.path + "\"";
  // ca, cb and cc follow the order of the samples, not the names of the records: ca is for c, the
  // newest, then cb for b, and cc for a. The same order holds for the three values given to three
  // below.
  const std::string ca = d + ",logger=\"say \\\"hi\\\"\\n\"";
  // The hex spells out the whole name, 62 61 64 for "bad" and then the byte that was replaced. It
  // alone keeps this series apart from the next.
  const std::string cb = d + ",logger=\"bad\xef\xbf\xbd\",logger_hex=\"626164fe\"";
  const std::string cc = d + ",logger=\"bad\xef\xbf\xbd\",logger_hex=\"626164ff\"";
  auto three = [&](const char *name, const char *x, const char *y, const char *z) {
    return std::string(name) + "{" + ca + "} " + x + "\n" + name + "{" + cb + "} " + y + "\n" +
           name + "{" + cc + "} " + z + "\n";
  };
  EXPECT_EQ(metrics,
            "# HELP fanrelay_read_bytes_total Bytes read from standard input since fanrelay started.\n"
            "# TYPE fanrelay_read_bytes_total counter\n"
            "fanrelay_read_bytes_total{" + d + "} 900\n"
            "# HELP fanrelay_loggers Logger records, one for each logger directory.\n"
            "# TYPE fanrelay_loggers gauge\n"
            "fanrelay_loggers{" + d + "} 3\n"
            "# HELP fanrelay_ring_bytes Bytes in the ring that a logger has not yet been written.\n"
            "# TYPE fanrelay_ring_bytes gauge\n"
            "fanrelay_ring_bytes{" + d + "} 50\n"
            "# HELP fanrelay_input_state State of standard input: 1 for the current one, 0 for the others.\n"
            "# TYPE fanrelay_input_state gauge\n"
            "fanrelay_input_state{" + d + ",state=\"open\"} 0\n"
            "fanrelay_input_state{" + d + ",state=\"hung-up\"} 1\n"
            "fanrelay_input_state{" + d + ",state=\"ended\"} 0\n"
            "# HELP fanrelay_logger_taken_bytes_total Input bytes written to the logger's pipe since its logger was started.\n"
            "# TYPE fanrelay_logger_taken_bytes_total counter\n" +
            three("fanrelay_logger_taken_bytes_total", "850", "900", "100") +
            "# HELP fanrelay_logger_dropped_bytes_total Input bytes dropped for the logger since its logger was started.\n"
            "# TYPE fanrelay_logger_dropped_bytes_total counter\n" +
            three("fanrelay_logger_dropped_bytes_total", "0", "0", "800") +
            "# HELP fanrelay_logger_gaps_total Gaps in the logger's stream since its logger was started.\n"
            "# TYPE fanrelay_logger_gaps_total counter\n" +
            three("fanrelay_logger_gaps_total", "0", "0", "3") +
            "# HELP fanrelay_logger_behind_bytes Input bytes in the ring not yet written to the logger.\n"
            "# TYPE fanrelay_logger_behind_bytes gauge\n" +
            three("fanrelay_logger_behind_bytes", "50", "0", "0") +
            "# HELP fanrelay_logger_stalled_seconds Whole seconds for which the logger has held back the input, else 0.\n"
            "# TYPE fanrelay_logger_stalled_seconds gauge\n" +
            three("fanrelay_logger_stalled_seconds", "31", "0", "0") +
            "# HELP fanrelay_logger_lossy 1 for a lossy logger, which loses input rather than hold it back, else 0.\n"
            "# TYPE fanrelay_logger_lossy gauge\n" +
            three("fanrelay_logger_lossy", "0", "0", "1"));

  // The file itself: the same text, mode 0644 whatever the umask, no temporary file left.
  mode_t saved = umask(077);
  // Under this umask open by itself would make the file 0600; it is the fchmod on the open
  // descriptor that brings it to 0644.
  std::string said = said_by([] { rewrite_status_file(gather_counts(input_state::hung_up)); });
  umask(saved);
  // The borrowed descriptor is given up before the record is freed, but not before the rewrite,
  // which needs it to count the 50 bytes behind.
  c->pipe_fd = -1;
  EXPECT_EQ(read_file("metrics.prom"), metrics);
  struct stat st;
  ASSERT_EQ(stat("metrics.prom", &st), 0);
  // The mask removes the file type that st_mode also carries, and keeps the set-id and sticky bits
  // in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_NE(access(".metrics.prom.tmp", F_OK), 0);
  EXPECT_EQ(said, "");
  while (outputs != nullptr) {
    output *o = outputs;
    outputs = o->link;
    free_output(o);
  }
}

TEST(StatusFile, OtherNamesGetTheReportsLines) {
  served_dir dir;
  mkdir("sub", 0755);
  // The name has a directory part, so the temporary one must be sub/.status.tmp: the dot goes
  // before the last part, not before the whole. Both are then in one directory, as the rename
  // needs to replace the file in one step.
  choose_status_file("sub/status");
  bytes_read = 7;
  ring_head = ring_tail = 0;
  output *o = new_output("x", {0, 1});
  o->accounts.taken = 7;
  rewrite_status_file(gather_counts(input_state::open));
  EXPECT_EQ(read_file("sub/status"),
            "fanrelay: status: read=7 loggers=1 ring=0 input=open\n"
            "fanrelay: status: logger=x pid=0 taken=7 behind=0 dropped=0 lossy=no stalled=0 gaps=0\n");
  EXPECT_NE(access("sub/.status.tmp", F_OK), 0);
  outputs = nullptr;
  free_output(o);
}

TEST(StatusFile, AFailureIsSaidOnceThenAtMostOnceAMinuteAndLeavesNoTemporaryFile) {
  served_dir dir;
  // The temporary file itself can be made and written here, so this failure comes at the last
  // step, with a complete file to clean up.
  mkdir("taken.prom", 0755);  // a directory: the rename over it fails
  choose_status_file("taken.prom");
  auto three_rewrites = [] {
    for (int i = 0; i < 3; i++) rewrite_status_file(gather_counts(input_state::open));
  };
  const std::string first = "fanrelay: Error: Could not write the status file taken.prom: Is a directory\n";
  // Of the three failures the first is said and sets the time; the other two fall within
  // STATUS_FILE_REPORT_SECONDS of it.
  EXPECT_EQ(said_by(three_rewrites), first);
  EXPECT_NE(access(".taken.prom.tmp", F_OK), 0);
  // This fails earlier, at open. The limit is kept for the status file as a whole and not for each
  // name or error, so the new name does not bring a new message.
  choose_status_file("missing/status");
  // Still within the minute of the first line.
  EXPECT_EQ(said_by(three_rewrites), "");
  rmdir("taken.prom");
  choose_status_file("taken.prom");
  // It works again: the next failure is said at once.
  std::string said = said_by([] {
    // With the directory out of the way the rename succeeds, and that success clears failure_said,
    // so the failure two lines on does not wait out the minute.
    rewrite_status_file(gather_counts(input_state::open));
    choose_status_file("missing/status");
    rewrite_status_file(gather_counts(input_state::open));
  });
  EXPECT_EQ(said, "fanrelay: Error: Could not write the status file missing/status: No such file or directory\n");
}

}  // namespace
