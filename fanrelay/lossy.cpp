// Lossy loggers: the file "lossy" that marks one, the larger pipe it gets, and the lines on
// standard error about the gaps in its stream. The skip itself is the ring's (ring.cpp).
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "fanrelay/fanrelay.h"

namespace {

// Whether the logger directory holds a file named "lossy".
bool marked_lossy(const char *name) {
  char path[NAME_ARG_SIZE + 8];
  size_t length = strlen(name);
  if (length + sizeof "/lossy" > sizeof path) return false;
  memcpy(path, name, length);
  memcpy(path + length, "/lossy", sizeof "/lossy");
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
  if (o->pipe_enlarged || enlarged_pipes >= LOSSY_PIPES_MAX) return;
  int before = fcntl(o->pipe_fd, F_GETPIPE_SZ);
  if (before <= 0 || before >= LOSSY_PIPE_SIZE) return;
  if (fcntl(o->pipe_fd, F_SETPIPE_SZ, LOSSY_PIPE_SIZE) < LOSSY_PIPE_SIZE) return;
  if (default_pipe_size == 0) default_pipe_size = before;
  o->pipe_enlarged = 1;
  enlarged_pipes++;
}

// A logger that is no longer lossy gives its pages back, once its pipe holds little enough
// (the system refuses to shrink a pipe below what it holds; the next scan tries again).
void shrink_pipe(output *o) {
  if (!o->pipe_enlarged || default_pipe_size == 0) return;
  if (fcntl(o->pipe_fd, F_SETPIPE_SZ, default_pipe_size) < 0) return;
  o->pipe_enlarged = 0;
  enlarged_pipes--;
}

// Whether a line of this kind, last said at *last, may be said now; notes it if so.
bool may_say(double *last, double now) {
  if (*last != 0 && now - *last < DROP_REPORT_SECONDS) return false;
  *last = now;
  return true;
}

// Names the bytes of o's gaps not yet named, as one line.
void say_caught_up(output *o) {
  char text[96];
  snprintf(text, sizeof text, "Reader caught up after a gap of %llu bytes: ",
           static_cast<unsigned long long>(o->unsaid_bytes));
  err_arg(text, o->name);
  o->unsaid_bytes = 0;
}

}  // namespace

// Looks at an output's directory for the file "lossy", at every scan: it may come and go
// while fanrelay runs. A gap still open when it goes keeps its marker.
void note_lossy(output *o) {
  o->lossy = marked_lossy(o->name);
  if (o->pipe_fd == -1) return;
  if (o->lossy) {
    enlarge_pipe(o);
  } else {
    shrink_pipe(o);
  }
}

// Says on standard error that a gap has begun, and that one has closed with the bytes of the
// gaps since the last such line, each at most once every DROP_REPORT_SECONDS per logger: a
// logger that keeps falling behind is named once a minute, not at every gap.
void report_drops() {
  drop_news = false;
  double now = now_seconds();
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->gap_news) {
      o->gap_news = 0;
      if (may_say(&o->fell_reported, now)) {
        err_arg("Reader fell behind, dropping input for it: ", o->name);
      }
    }
    if (o->unsaid_bytes != 0 && may_say(&o->caught_reported, now)) say_caught_up(o);
  }
}

// At the end of input or the stop: each open gap gets its marker if the pipe takes it now,
// before the loggers are drained and stopped, and every gap not yet named on standard error
// is named, whatever the time since the last line.
void finish_drops() {
  report_drops();
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->gap_open) {
      if (o->pipe_fd == -1 || !write_marker(o)) {
        o->unsaid_bytes += o->gap_bytes;
        o->gap_bytes = 0;
      }
    }
    if (o->unsaid_bytes != 0) say_caught_up(o);
  }
}

// A record that the scan drops has no end of its own: the bytes of its gaps not yet named,
// those of a gap still open too, are named now, whatever the time since the last line.
void name_gaps_at_drop(output *o) {
  o->unsaid_bytes += o->gap_bytes;
  o->gap_bytes = 0;
  if (o->unsaid_bytes != 0) say_caught_up(o);
}
