// The status report that SIGUSR1 asks for: a line on the input and the ring, then one for
// every logger record, on standard error. Made in the loop, never in the signal handler. The
// counts are gathered here once for the report and the status file (status_file.cpp) alike.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/ring.h"
#include "fanrelay/status.h"

namespace {

// One line of the report, built up before its single write.
struct line_buf {
  char *text;
  size_t room;
  size_t length;
};

// Appends text to the line, as far as it has room: a line that would not fit is cut.
void add(line_buf *line, const char *text, size_t length) {
  size_t room = line->room - line->length;
  if (length > room) length = room;
  memcpy(line->text + line->length, text, length);
  line->length += length;
}

// Appends a formatted piece (shorter than 256 bytes) to the line.
__attribute__((format(printf, 2, 3))) void add_format(line_buf *line, const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) add(line, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// Ends the line with its newline, which a cut line keeps as its last byte.
size_t end_line(line_buf *line) {
  if (line->room == 0) return 0;
  add(line, "\n", 1);
  if (line->text[line->length - 1] != '\n') line->text[line->length - 1] = '\n';
  return line->length;
}

// One write per line, so that a line from here is never split by another writer's.
void put_line(const char *text, size_t length) {
  ssize_t r = write(2, text, length);
  (void)r;
}

}  // namespace

// "open" while input is read, "hung-up" once its writer has gone and its last bytes are still
// being read, "ended" once it is read no more.
const char *const INPUT_STATE_NAMES[INPUT_STATES] = {"open", "hung-up", "ended"};

relay_counts gather_counts(input_state input) {
  relay_counts c;
  c.read = bytes_read;
  c.loggers = 0;
  for (const output *o = outputs; o != nullptr; o = o->link) c.loggers++;
  c.ring = ring_used();
  c.input = input;
  c.now = now_seconds();
  return c;
}

// A record's counts, at the moment of the gathering's now.
logger_counts gather_logger(const output *o, double now) {
  logger_counts c;
  c.name = o->name;
  c.pid = static_cast<long>(o->logger_pid);
  c.taken = bytes_taken(o);
  c.behind = behind_input(o);
  c.dropped = bytes_dropped(o);
  c.gaps = gaps_begun(o);
  c.lossy = o->lossy != 0;
  c.stalled = stalled_seconds(o, now);
  return c;
}

// "fanrelay: status: read=B loggers=N ring=USED input=open|hung-up|ended" and its newline.
static size_t format_relay_line(const relay_counts &c, char *buf, size_t room) {
  line_buf line = {buf, room, 0};
  add_format(&line, "fanrelay: status: read=%" PRIu64 " loggers=%zu ring=%u input=%s", c.read,
             c.loggers, c.ring, INPUT_STATE_NAMES[static_cast<int>(c.input)]);
  return end_line(&line);
}

// "fanrelay: status: logger=NAME pid=PID taken=B behind=B dropped=B lossy=yes|no stalled=S
// gaps=N" and its newline.
static size_t format_logger_line(const logger_counts &c, char *buf, size_t room) {
  line_buf line = {buf, room, 0};
  add_format(&line, "fanrelay: status: logger=");
  char name[QUOTED_NAME_SIZE];
  add(&line, name, quote_name(c.name, name, sizeof name));
  add_format(&line, " pid=%ld taken=%" PRIu64 " behind=%u dropped=%" PRIu64 " lossy=%s stalled=%ld gaps=%" PRIu64,
             c.pid, c.taken, c.behind, c.dropped, c.lossy ? "yes" : "no", c.stalled, c.gaps);
  return end_line(&line);
}

void format_report(const relay_counts &counts, void (*put)(const char *text, size_t length)) {
  static char text[STATUS_LINE_SIZE];
  put(text, format_relay_line(counts, text, sizeof text));
  for (const output *o = outputs; o != nullptr; o = o->link) {
    put(text, format_logger_line(gather_logger(o, counts.now), text, sizeof text));
  }
}

void report_status(const relay_counts &counts) { format_report(counts, put_line); }
