// The status file: rewritten whole under a hidden temporary name beside it and renamed over it,
// so that a reader (node_exporter's textfile collector, a script) sees the old file or the new
// one, never a part. The counts come from the report's own gathering (status.cpp).
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/ring.h"
#include "fanrelay/status_file.h"

namespace {

const char *file_name;              // FANRELAY_STATUS; null: no file
char temp_name[PATH_MAX + 16];      // "." + its last part + ".tmp", beside it
bool prom;                          // its name ends in ".prom"
char dir_label[3 * PATH_MAX + 16];  // dir="..." as every sample carries it
size_t dir_label_length;

// The file being written: bytes are gathered here and written a buffer's worth at a time.
char out[1 << 16];
size_t out_length;
int out_fd = -1;
int out_errno;  // the first write that failed; 0 while none has

// When a failure was last said: one that keeps coming is said once, then at most every
// STATUS_FILE_REPORT_SECONDS; never while the rewrites succeed.
moment failure_said;

void write_out(const char *text, size_t length) {
  while (length != 0 && out_errno == 0) {
    ssize_t n = write(out_fd, text, length);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      out_errno = n == -1 ? errno : ENOSPC;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void flush_out() {
  write_out(out, out_length);
  out_length = 0;
}

// Adds a piece to the file: a write only when the buffer is full.
void put_out(const char *text, size_t length) {
  if (out_length + length > sizeof out) flush_out();
  if (length > sizeof out) {
    write_out(text, length);
    return;
  }
  memcpy(out + out_length, text, length);
  out_length += length;
}

void say_failure(int error) {
  if (!once_every(&failure_said, STATUS_FILE_REPORT_SECONDS, now_seconds())) return;
  static char text[PATH_MAX + 256];
  snprintf(text, sizeof text, "Could not write the status file %s: %s", file_name, strerror(error));
  err(text);
}

// The length of the UTF-8 character at p, or 0 when p does not begin one: the lead byte sets
// the length, and the range of the second byte excludes overlong forms, the surrogates and
// what lies above U+10FFFF.
size_t utf8_length(const unsigned char *p) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; i++) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return n;
}

// Metric names and their HELP texts, which stay as they are while a metric keeps its name.
struct metric {
  const char *name;
  const char *type;
  const char *help;
};
const metric READ = {"fanrelay_read_bytes_total", "counter",
                     "Bytes read from standard input since fanrelay started."};
const metric LOGGERS = {"fanrelay_loggers", "gauge",
                        "Logger records, one for each logger directory."};
const metric RING = {"fanrelay_ring_bytes", "gauge",
                     "Bytes in the ring that a logger has not yet been written."};
const metric INPUT = {"fanrelay_input_state", "gauge",
                      "State of standard input: 1 for the current one, 0 for the others."};

// The metrics of each logger, in the order of the file, and the count each one gives.
struct logger_metric {
  metric m;
  uint64_t (*value)(const logger_counts &c);
};
const logger_metric LOGGER_METRICS[] = {
    {{"fanrelay_logger_taken_bytes_total", "counter",
      "Input bytes written to the logger's pipe since its logger was started."},
     [](const logger_counts &c) -> uint64_t { return c.taken; }},
    {{"fanrelay_logger_dropped_bytes_total", "counter",
      "Input bytes dropped for the logger since its logger was started."},
     [](const logger_counts &c) -> uint64_t { return c.dropped; }},
    {{"fanrelay_logger_gaps_total", "counter",
      "Gaps in the logger's stream since its logger was started."},
     [](const logger_counts &c) -> uint64_t { return c.gaps; }},
    {{"fanrelay_logger_behind_bytes", "gauge",
      "Input bytes in the ring not yet written to the logger."},
     [](const logger_counts &c) -> uint64_t { return c.behind; }},
    {{"fanrelay_logger_stalled_seconds", "gauge",
      "Whole seconds for which the logger has held back the input, else 0."},
     [](const logger_counts &c) -> uint64_t { return static_cast<uint64_t>(c.stalled); }},
    {{"fanrelay_logger_lossy", "gauge",
      "1 for a lossy logger, which loses input rather than hold it back, else 0."},
     [](const logger_counts &c) -> uint64_t { return c.lossy; }},
};

using put_fn = void (*)(const char *text, size_t length);

void put_text(put_fn put, const char *text) { put(text, strlen(text)); }

void put_header(put_fn put, const metric &m) {
  char text[512];
  int n = snprintf(text, sizeof text, "# HELP %s %s\n# TYPE %s %s\n", m.name, m.help, m.name, m.type);
  put(text, static_cast<size_t>(n));
}

// One sample: the name, the label dir, the labels given (each beginning with a comma), and
// the value.
void put_sample(put_fn put, const metric &m, const char *labels, size_t labels_length,
                uint64_t value) {
  put_text(put, m.name);
  put("{", 1);
  put(dir_label, dir_label_length);
  put(labels, labels_length);
  char text[32];
  int n = snprintf(text, sizeof text, "} %" PRIu64 "\n", value);
  put(text, static_cast<size_t>(n));
}

// ,logger="NAME" for a record, and where the name is not UTF-8, ,logger_hex="HEX" with every
// byte of it: two names that differ only in such bytes read the same once each has become
// U+FFFD, and would otherwise be one series. Returns the length.
size_t logger_labels(const char *name, char *buf, size_t room) {
  static const char HEX[] = "0123456789abcdef";
  size_t length = 0;
  auto put = [&](const char *text, size_t n) {
    if (n > room - length) n = room - length;
    memcpy(buf + length, text, n);
    length += n;
  };
  put(",logger=\"", 9);
  bool changed = false;
  char value[3 * 256 + 8];
  put(value, label_value(name, value, sizeof value, &changed));
  put("\"", 1);
  if (changed) {
    put(",logger_hex=\"", 13);
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c != 0; c++) {
      char pair[2] = {HEX[*c >> 4], HEX[*c & 15]};
      put(pair, 2);
    }
    put("\"", 1);
  }
  return length;
}

}  // namespace

size_t label_value(const char *text, char *buf, size_t room, bool *changed) {
  size_t length = 0;
  auto put = [&](const char *bytes, size_t n) {
    if (n > room - length) return;
    memcpy(buf + length, bytes, n);
    length += n;
  };
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p != 0) {
    if (*p == '\\') {
      put("\\\\", 2);
    } else if (*p == '"') {
      put("\\\"", 2);
    } else if (*p == '\n') {
      put("\\n", 2);
    } else {
      size_t n = utf8_length(p);
      if (n == 0) {
        put("\xef\xbf\xbd", 3);
        *changed = true;
        n = 1;
      } else {
        put(reinterpret_cast<const char *>(p), n);
      }
      p += n;
      continue;
    }
    p++;
  }
  return length;
}

// Each metric's HELP and TYPE once, then its samples: the whole first, then one sample for
// each record, newest first, for each metric of the loggers.
void format_metrics(const relay_counts &counts, put_fn put) {
  put_header(put, READ);
  put_sample(put, READ, "", 0, counts.read);
  put_header(put, LOGGERS);
  put_sample(put, LOGGERS, "", 0, counts.loggers);
  put_header(put, RING);
  put_sample(put, RING, "", 0, counts.ring);
  put_header(put, INPUT);
  for (int i = 0; i < INPUT_STATES; i++) {
    char label[32];
    int n = snprintf(label, sizeof label, ",state=\"%s\"", INPUT_STATE_NAMES[i]);
    put_sample(put, INPUT, label, static_cast<size_t>(n), static_cast<int>(counts.input) == i);
  }
  for (const logger_metric &lm : LOGGER_METRICS) {
    put_header(put, lm.m);
    for (const output *o = outputs; o != nullptr; o = o->link) {
      logger_counts c = gather_logger(o, counts.now);
      char labels[5 * 256 + 64];
      size_t length = logger_labels(c.name, labels, sizeof labels);
      put_sample(put, lm.m, labels, length, lm.value(c));
    }
  }
}

void choose_status_file(const char *value) {
  if (value == nullptr || value[0] == '\0') return;
  size_t length = strlen(value);
  const char *slash = strrchr(value, '/');
  size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - value) + 1 : 0;
  if (length + sizeof "..tmp" > sizeof temp_name) {
    // Too long for any path the system takes: every rewrite says so.
    temp_name[0] = '\0';
  } else {
    memcpy(temp_name, value, dir_length);
    snprintf(temp_name + dir_length, sizeof temp_name - dir_length, ".%s.tmp", value + dir_length);
  }
  file_name = value;
  prom = length >= 5 && strcmp(value + length - 5, ".prom") == 0;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  bool changed = false;
  memcpy(dir_label, "dir=\"", 5);
  dir_label_length = 5 + label_value(cwd, dir_label + 5, sizeof dir_label - 6, &changed);
  dir_label[dir_label_length++] = '"';
}

void rewrite_status_file(const relay_counts &counts) {
  if (file_name == nullptr) return;
  if (temp_name[0] == '\0') {
    say_failure(ENAMETOOLONG);
    return;
  }
  // Whatever an earlier run (or anyone who may write the directory) left at the temporary name
  // is removed first and the file made anew: a link there is never followed to overwrite its
  // target, and a FIFO there never holds the loop in open.
  if (unlink(temp_name) != 0 && errno != ENOENT) {
    say_failure(errno);
    return;
  }
  out_fd = open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int error = 0;
  if (out_fd == -1) {
    error = errno;
  } else {
    // 0644 whatever the umask, and whatever a file left by an earlier run had.
    if (fchmod(out_fd, 0644) != 0) error = errno;
    out_length = 0;
    out_errno = error;
    if (prom) {
      format_metrics(counts, put_out);
    } else {
      format_report(counts, put_out);  // the lines of the report
    }
    flush_out();
    error = out_errno;
    if (close(out_fd) != 0 && error == 0) error = errno;
    out_fd = -1;
    if (error == 0 && rename(temp_name, file_name) != 0) error = errno;
  }
  if (error == 0) {
    failure_said.set = false;
    return;
  }
  // Whatever there is of it; there is none after a failed open, and nothing more to say.
  unlink(temp_name);
  say_failure(error);
}
