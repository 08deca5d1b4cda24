// The status report that SIGUSR1 asks for: a line on the input and the ring, then one for
// every logger record, on standard error. Made in the loop, never in the signal handler.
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
  char text[4 * 256 + 256];
  size_t length;
};

// Appends text to the line, as far as it has room: a line that would not fit is cut.
void add(line_buf *line, const char *text, size_t length) {
  size_t room = sizeof line->text - line->length;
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

// One write per line, so that a line from here is never split by another writer's.
void put_line(line_buf *line) {
  add(line, "\n", 1);
  if (line->text[line->length - 1] != '\n') line->text[line->length - 1] = '\n';
  ssize_t r = write(2, line->text, line->length);
  (void)r;
  line->length = 0;
}

// "open" while input is read, "hung-up" once its writer has gone and its last bytes are still
// being read, "ended" once it is read no more.
const char *input_word(input_state input) {
  switch (input) {
    case input_state::hung_up:
      return "hung-up";
    case input_state::ended:
      return "ended";
    case input_state::open:
      break;
  }
  return "open";
}

}  // namespace

// Writes a logger's name as a token of the report into buf (room bytes at least 4 times the
// name's length and 3 more): as it is when it holds no space, '"', '=' or control character,
// else in double quotes, with \", \\, \n, \t and \xHH escapes, so that every logger stays on
// one line and the report can be read back field by field. Returns the length.
size_t quote_name(const char *name, char *buf, size_t room) {
  bool plain = name[0] != '\0';
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != 0; c++) {
    if (*c <= ' ' || *c == '"' || *c == '=' || *c == 0x7f) plain = false;
  }
  size_t length = 0;
  auto put = [&](char c) {
    if (length < room) buf[length++] = c;
  };
  if (plain) {
    for (const char *c = name; *c != 0; c++) put(*c);
    return length;
  }
  static const char HEX[] = "0123456789abcdef";
  put('"');
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != 0; c++) {
    if (*c == '"' || *c == '\\') {
      put('\\');
      put(static_cast<char>(*c));
    } else if (*c == '\n') {
      put('\\');
      put('n');
    } else if (*c == '\t') {
      put('\\');
      put('t');
    } else if (*c < ' ' || *c == 0x7f) {
      put('\\');
      put('x');
      put(HEX[*c >> 4]);
      put(HEX[*c & 15]);
    } else {
      put(static_cast<char>(*c));
    }
  }
  put('"');
  return length;
}

// "fanrelay: status: read=B loggers=N ring=USED input=open|hung-up|ended", then for each
// record, newest first, "fanrelay: status: logger=NAME pid=PID taken=B behind=B dropped=B
// lossy=yes|no stalled=S".
void report_status(input_state input) {
  static line_buf line;
  size_t count = 0;
  for (const output *o = outputs; o != nullptr; o = o->link) count++;
  line.length = 0;
  add_format(&line, "fanrelay: status: read=%" PRIu64 " loggers=%zu ring=%u input=%s", bytes_read,
             count, (ring_head - ring_tail) & RING_MASK, input_word(input));
  put_line(&line);
  double now = now_seconds();
  for (const output *o = outputs; o != nullptr; o = o->link) {
    add_format(&line, "fanrelay: status: logger=");
    char name[4 * 256 + 8];
    add(&line, name, quote_name(o->name, name, sizeof name));
    long stalled = stalled_seconds(o, now);
    add_format(&line, " pid=%ld taken=%" PRIu64 " behind=%u dropped=%" PRIu64 " lossy=%s stalled=%ld",
               static_cast<long>(o->logger_pid), bytes_taken(o), behind_input(o), bytes_dropped(o),
               o->lossy ? "yes" : "no", stalled);
    put_line(&line);
  }
}
