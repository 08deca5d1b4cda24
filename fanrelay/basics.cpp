// The helpers that every part of fanrelay uses. It calls no other file of fanrelay's, so that
// any file may call it.
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/put_stderr.h"
#include "fanrelay/basics.h"

void err(const char *text) {
  put_stderr("fanrelay: Error: ");
  put_stderr(text);
  put_stderr("\n");
}

void err_arg(const char *text, const char *arg) {
  put_stderr("fanrelay: Error: ");
  put_stderr(text);
  put_stderr(arg);
  put_stderr("\n");
}

// A name with none of the bytes that would need quoting is written as it is, byte for byte.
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

namespace {

// One error line that names a logger, built up before its single write: the built-in
// supervisor's children share standard error with fanrelay, and a line must not be split by
// another writer's.
struct name_line {
  char text[256 + QUOTED_NAME_SIZE + 256];
  size_t length = 0;
  // Appends as much of piece as fits, keeping a byte for the newline.
  void add(const char *piece, size_t n) {
    if (n > sizeof text - 1 - length) n = sizeof text - 1 - length;
    memcpy(text + length, piece, n);
    length += n;
  }
  void add(const char *piece) { add(piece, strlen(piece)); }
  void add_name(const char *name) {
    char quoted[QUOTED_NAME_SIZE];
    add(quoted, quote_name(name, quoted, sizeof quoted));
  }
  void put() {
    text[length++] = '\n';
    ssize_t r = write(2, text, length);
    (void)r;
  }
};

}  // namespace

void err_name(const char *text, const char *name) {
  name_line line;
  line.add("fanrelay: Error: ");
  line.add(text);
  line.add_name(name);
  line.put();
}

void err_name_path(const char *text, const char *name, const char *tail, int error) {
  name_line line;
  line.add("fanrelay: Error: ");
  line.add(text);
  line.add_name(name);
  line.add("/");
  line.add(tail);
  if (error != 0) {
    line.add(": ");
    line.add(strerror(error));
  }
  line.put();
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Flags that cannot be read are not set: -1 with O_NONBLOCK added would set every flag.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Standard input's status flags as we found them: the open file is shared with whoever
// started us (a terminal, the shell's pipe), and must not stay non-blocking after us.
static int input_flags = -1;

void make_input_nonblocking() {
  input_flags = fcntl(0, F_GETFL);
  set_nonblocking(0);
}

void restore_input_flags() {
  if (input_flags == -1) return;
  fcntl(0, F_SETFL, input_flags);
  input_flags = -1;
}

// The signals whose disposition fanrelay changes (events.cpp), and what it was started with.
static const int CHANGED_SIGNALS[] = {SIGALRM, SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,
                                      SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD};
static constexpr int CHANGED_COUNT = sizeof CHANGED_SIGNALS / sizeof CHANGED_SIGNALS[0];
static struct sigaction started_with[CHANGED_COUNT];
static sigset_t mask_started_with;

void note_started_signals() {
  for (int i = 0; i < CHANGED_COUNT; i++) sigaction(CHANGED_SIGNALS[i], nullptr, &started_with[i]);
  sigprocmask(SIG_BLOCK, nullptr, &mask_started_with);
}

void restore_dispositions() {
  for (int i = 0; i < CHANGED_COUNT; i++) sigaction(CHANGED_SIGNALS[i], &started_with[i], nullptr);
}

void restore_signals() {
  restore_dispositions();
  sigprocmask(SIG_SETMASK, &mask_started_with, nullptr);
}

// The descriptor limit fanrelay was started with, and whether it raised its own.
static rlimit limit_started_with;
static bool limit_raised;

// fanrelay needs a descriptor for each logger, and more while loggers start and stop: its
// soft limit is raised to the hard one. When that cannot be done, the limit it has is its
// limit, and nothing is said.
void raise_descriptor_limit() {
  if (getrlimit(RLIMIT_NOFILE, &limit_started_with) != 0) return;
  if (limit_started_with.rlim_cur >= limit_started_with.rlim_max) return;
  rlimit raised = limit_started_with;
  raised.rlim_cur = raised.rlim_max;
  limit_raised = setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

// Some programs misbehave with a high soft limit (select(2) past 1,024): every child gets
// back the limit that fanrelay was started with, as it gets the mask and dispositions.
void restore_descriptor_limit() {
  if (limit_raised) setrlimit(RLIMIT_NOFILE, &limit_started_with);
}

// The highest descriptor fanrelay has opened of its own.
static int highest_own;

void note_descriptor(int fd) {
  if (fd > highest_own) highest_own = fd;
}

int highest_own_descriptor() { return highest_own; }

unsigned usable_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&mask));
}

bool once_every(moment *last, double seconds, double now) {
  if (last->set && now - last->at < seconds) return false;
  *last = {true, now};
  return true;
}

bool pipe_held(int fd, int *held) {
  *held = 0;
  return ioctl(fd, FIONREAD, held) == 0;
}

bool join_path(char *buf, size_t room, const char *dir, const char *name) {
  size_t length = strlen(dir);
  size_t name_length = strlen(name);
  if (length + 1 + name_length + 1 > room) return false;
  memcpy(buf, dir, length);
  buf[length] = '/';
  memcpy(buf + length + 1, name, name_length + 1);
  return true;
}
