// The helpers that every part of fanrelay uses. It calls no other file of fanrelay's, so that
// any file may call it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// One error line that names a logger: its pieces, the name among them quoted, joined before
// a single write. The built-in supervisor's children share standard error with fanrelay, and a
// line must not be split by another writer's.
static void put_name_line(const char *const *pieces, size_t count, const char *name,
                          size_t name_at) {
  char line[256 + QUOTED_NAME_SIZE + 256];
  size_t length = 0;
  for (size_t i = 0; i < count; i++) {
    char quoted[QUOTED_NAME_SIZE];
    const char *piece = pieces[i];
    size_t n = strlen(piece);
    if (i == name_at) {
      n = quote_name(name, quoted, sizeof quoted);
      piece = quoted;
    }
    // As much of each piece as fits, keeping a byte for the newline.
    if (n > sizeof line - 1 - length) n = sizeof line - 1 - length;
    memcpy(line + length, piece, n);
    length += n;
  }
  line[length++] = '\n';
  ssize_t r = write(2, line, length);
  (void)r;
}

void err_name(const char *text, const char *name) {
  const char *pieces[] = {"fanrelay: Error: ", text, ""};
  put_name_line(pieces, 3, name, 2);
}

void err_name_path(const char *text, const char *name, const char *tail, int error) {
  const char *pieces[] = {"fanrelay: Error: ", text, "", "/", tail, ": ", ""};
  if (error != 0) pieces[6] = strerror(error);
  put_name_line(pieces, error != 0 ? 7 : 5, name, 2);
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

// The input is read from descriptor 0, or from a description of fanrelay's own on the same
// pipe or FIFO. The open file behind descriptor 0 may be shared: systemd gives one description
// of a ListenFIFO= FIFO both to fanrelay and to the service that writes into it, and a writer
// whose description turned non-blocking would lose lines to EAGAIN whenever the FIFO is full.
// So a pipe or FIFO is opened anew through /proc, read-only and non-blocking, and descriptor
// 0's flags are left alone; where that cannot be done (another kind of file, no /proc, a
// descriptor 0 that cannot be read), descriptor 0 itself is made non-blocking, its flags as
// found kept to be given back at the end of reading.
static int input_flags = -1;

// A description of our own on standard input's pipe or FIFO; -1 when there is none to be had.
static int open_own_input() {
  struct stat st, own_st;
  int flags = fcntl(0, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_WRONLY) return -1;
  if (fstat(0, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  int fd;
  do {
    fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return -1;
  // The same pipe, or nothing: a /proc that is not the kernel's is not to be trusted.
  if (fstat(fd, &own_st) != 0 || own_st.st_dev != st.st_dev || own_st.st_ino != st.st_ino) {
    close(fd);
    return -1;
  }
  note_descriptor(fd);
  return fd;
}

int make_input_nonblocking() {
  int own = open_own_input();
  if (own != -1) return own;
  input_flags = fcntl(0, F_GETFL);
  set_nonblocking(0);
  return 0;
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

size_t read_small_file(int fd, char *buf, size_t room) {
  size_t length = 0;
  while (length < room - 1) {
    ssize_t n = read(fd, buf + length, room - 1 - length);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<size_t>(n);
  }
  buf[length] = '\0';
  return length;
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
