// Lossy loggers: the file "lossy" that marks one, the larger pipe it gets and how many such
// pipes are open, and the lines on standard error about the gaps in its stream. The skip
// itself and the marker lines are the delivery unit's (ring.cpp).
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "fanrelay/basics.h"
#include "fanrelay/lossy.h"
#include "fanrelay/ring.h"

namespace {

// What a lossy logger's pipe is grown to, so that a pause of a second or two loses nothing,
// and for how many at most: 1 MiB pipes count against the user's pipe pages, past which
// every new pipe of the user shrinks to two pages.
constexpr int LOSSY_PIPE_SIZE = 1 << 20;
constexpr int LOSSY_PIPES_MAX = 16;
// The two lines about gaps are each said at most this often per logger.
constexpr double DROP_REPORT_SECONDS = 60;
// How long the lossy loggers are waited for, in all, from the end of reading.
constexpr double LOSSY_STOP_SECONDS = 5;
// When reading ended.
moment reading_ended;

// How many pipes have been made LOSSY_PIPE_SIZE and still count.
int enlarged_pipes;
// Of gap_changes(), those that report_drops has looked at.
uint64_t changes_seen;

// Whether the logger directory holds a file named "lossy".
bool marked_lossy(const char *name) {
  char path[NAME_ARG_SIZE + 8];
  if (!join_path(path, sizeof path, name, "lossy")) return false;
  struct stat st;
  return stat(path, &st) == 0;
}

// A pipe's size before it was enlarged: the system's default, given back when its logger is
// no longer lossy.
int default_pipe_size;

// Gives a lossy logger's pipe LOSSY_PIPE_SIZE, while fewer than LOSSY_PIPES_MAX have it and
// the system allows it (an unprivileged user may be refused past its pipe pages); otherwise
// the pipe silently keeps its size.
void enlarge_pipe(output *o) {
  if (o->reports.pipe_enlarged || enlarged_pipes >= LOSSY_PIPES_MAX) return;
  int before = fcntl(o->pipe_fd, F_GETPIPE_SZ);
  if (before <= 0 || before >= LOSSY_PIPE_SIZE) return;
  if (fcntl(o->pipe_fd, F_SETPIPE_SZ, LOSSY_PIPE_SIZE) < LOSSY_PIPE_SIZE) return;
  if (default_pipe_size == 0) default_pipe_size = before;
  o->reports.pipe_enlarged = true;
  enlarged_pipes++;
}

// A logger that is no longer lossy gives its pages back, once its pipe holds little enough
// (the system refuses to shrink a pipe below what it holds; the next scan tries again).
void shrink_pipe(output *o) {
  if (!o->reports.pipe_enlarged || default_pipe_size == 0) return;
  if (fcntl(o->pipe_fd, F_SETPIPE_SZ, default_pipe_size) < 0) return;
  o->reports.pipe_enlarged = false;
  enlarged_pipes--;
}

// Names the bytes of o's gaps not yet named, as one line.
void say_caught_up(output *o) {
  char text[96];
  snprintf(text, sizeof text, "Reader caught up after a gap of %llu bytes: ",
           static_cast<unsigned long long>(gap_bytes_closed(o) - o->reports.bytes_said));
  err_name(text, o->name);
  o->reports.bytes_said = gap_bytes_closed(o);
}

bool unsaid(const output *o) { return gap_bytes_closed(o) != o->reports.bytes_said; }

// The lines due for every output: a gap begun, and the bytes of the gaps closed since the
// last such line.
void say_drops() {
  double now = now_seconds();
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (gaps_begun(o) != o->reports.gaps_seen) {
      o->reports.gaps_seen = gaps_begun(o);
      if (once_every(&o->reports.fell_said, DROP_REPORT_SECONDS, now)) {
        err_name("Reader fell behind, dropping input for it: ", o->name);
      }
    }
    if (unsaid(o) && once_every(&o->reports.caught_said, DROP_REPORT_SECONDS, now)) {
      say_caught_up(o);
    }
  }
}

}  // namespace

// The file may come and go while fanrelay runs. A gap still open when it goes keeps its marker.
void note_lossy(output *o) {
  o->lossy = marked_lossy(o->name);
  if (o->pipe_fd == -1) return;
  if (o->lossy) {
    enlarge_pipe(o);
  } else {
    shrink_pipe(o);
  }
}

// A pipe set aside for the drain is still open, and counts until its record is dropped.
void forget_closed_pipes() {
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd == -1 && !pipe_kept_for_drain(o)) forget_pipe(o);
  }
}

int enlarged_pipe_count() { return enlarged_pipes; }

void forget_pipe(output *o) {
  if (!o->reports.pipe_enlarged) return;
  o->reports.pipe_enlarged = false;
  enlarged_pipes--;
}

// A gap begun, and one closed with the bytes of the gaps since the last such line, are each
// said at most once every DROP_REPORT_SECONDS per logger: a logger that keeps falling behind
// is named once a minute, not at every gap.
void report_drops() {
  if (gap_changes() == changes_seen) return;
  changes_seen = gap_changes();
  say_drops();
}

// Each open gap gets its marker if the pipe takes it now (the loop has written every marker
// that a pipe took in time; an output given up has none), before the loggers are drained and
// stopped, and every gap not yet named on standard error is named, whatever the time since
// the last line.
void finish_drops() {
  changes_seen = gap_changes();
  say_drops();
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (has_open_gap(o) && (o->pipe_fd == -1 || !write_marker(o))) forgo_marker(o);
    if (unsaid(o)) say_caught_up(o);
  }
}

// A record that the scan drops has no end of its own: the bytes of its gaps not yet named,
// those of a gap still open too, are named now, whatever the time since the last line.
void name_gaps_at_drop(output *o) {
  forgo_marker(o);
  if (unsaid(o)) say_caught_up(o);
}

void start_lossy_budget(double now) {
  if (!reading_ended.set) reading_ended = {true, now};
}

double lossy_budget_end() { return reading_ended.set ? reading_ended.at + LOSSY_STOP_SECONDS : -1; }

bool lossy_budget_over(double now) { return reading_ended.set && now >= lossy_budget_end(); }
