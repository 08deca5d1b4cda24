// Readiness, told to the init that runs fanrelay, in the two forms that inits understand:
// systemd's (sd_notify(3): a datagram "READY=1" to the AF_UNIX socket that NOTIFY_SOCKET
// names, and "STOPPING=1" when the stop begins) and s6-supervise's (one newline on the
// descriptor named by the file notification-fd of the service directory, then its close).
// fanrelay is ready once every logger that its first scan started has its supervisor running:
// a logger whose start failed, or whose supervisor has gone, holds nothing back (its start is
// tried again at the scans, as ever). Without either form nothing here does anything.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/loggers.h"
#include "fanrelay/processes.h"
#include "fanrelay/readiness.h"
#include "fanrelay/ring.h"

namespace {

// How often the supervisors awaited are looked at: each look opens every awaited FIFO once.
constexpr double LOOK_SECONDS = 0.01;

// The socket to systemd, and its address; -1 when NOTIFY_SOCKET named none.
int notify_fd = -1;
sockaddr_un notify_address;
socklen_t notify_length;

// s6-supervise's notification pipe; -1 when there is none, or once written and closed.
int notification_fd = -1;

// Whether readiness waits to be told, and when the supervisors were last looked at; whether
// the stop has been told.
bool awaiting;
moment last_look;
bool stopping_told;

// The supervisors of the first scan's loggers, in increasing order, and which of them have
// been seen running; awaited is null when the memory for it was short: every supervisor is
// then awaited.
pid_t *awaited;
bool *seen_running;
size_t awaited_count;

// Fills the address from NOTIFY_SOCKET's value: a path, or "@" and a name in the abstract
// namespace. False for any other form, or one too long for an address.
bool parse_notify_socket(const char *value) {
  if (value[0] != '/' && value[0] != '@') return false;
  size_t length = strlen(value);
  if (length < 2 || length >= sizeof notify_address.sun_path) return false;
  memset(&notify_address, 0, sizeof notify_address);
  notify_address.sun_family = AF_UNIX;
  memcpy(notify_address.sun_path, value, length);
  // The abstract name is the bytes after a first NUL, as many as the address's length says.
  if (value[0] == '@') notify_address.sun_path[0] = '\0';
  notify_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
                                         (value[0] == '/' ? 1 : 0));
  return true;
}

// One datagram to systemd; whatever becomes of it is ignored. The socket is non-blocking, so
// that a manager that reads nothing cannot hold up the loop.
void notify(const char *message) {
  if (notify_fd == -1) return;
  ssize_t n;
  do {
    n = sendto(notify_fd, message, strlen(message), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&notify_address), notify_length);
  } while (n == -1 && errno == EINTR);
}

// The descriptor that the file notification-fd names: a number of 3 or more (digits, then
// white space at most), open for writing on a pipe or FIFO. -1 for anything else.
int notification_descriptor() {
  int file = open("notification-fd", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file == -1) return -1;
  struct stat st;
  char text[32];
  size_t length = 0;
  if (fstat(file, &st) == 0 && S_ISREG(st.st_mode)) {
    length = read_small_file(file, text, sizeof text);
  }
  close(file);
  text[length] = '\0';
  long number = 0;
  size_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
    number = number * 10 + (text[i] - '0');
    if (number > INT_MAX) return -1;
  }
  if (i == 0 || number < 3) return -1;
  for (; i < length; i++) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n') return -1;
  }
  int fd = static_cast<int>(number);
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  return fd;
}

// Readiness told, once: the datagram, then the newline and the close of s6's pipe.
void tell_ready() {
  awaiting = false;
  notify("READY=1");
  if (notification_fd != -1) {
    ssize_t n;
    do {
      n = write(notification_fd, "\n", 1);
    } while (n == -1 && errno == EINTR);
    close(notification_fd);
    notification_fd = -1;
  }
  free(awaited);
  free(seen_running);
  awaited = nullptr;
  seen_running = nullptr;
  awaited_count = 0;
}

int compare_pids(const void *a, const void *b) {
  pid_t x = *static_cast<const pid_t *>(a);
  pid_t y = *static_cast<const pid_t *>(b);
  return (x > y) - (x < y);
}

// Where pid is in awaited, or -1 when it is not awaited. Without the list, every pid is, at
// no place.
long awaited_at(pid_t pid) {
  if (awaited == nullptr) return awaited_count == 0 ? -1 : LONG_MAX;
  const void *found = bsearch(&pid, awaited, awaited_count, sizeof *awaited, compare_pids);
  if (found == nullptr) return -1;
  return static_cast<const pid_t *>(found) - awaited;
}

}  // namespace

void prepare_readiness() {
  const char *value = getenv("NOTIFY_SOCKET");
  if (value != nullptr) {
    if (parse_notify_socket(value)) {
      notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (notify_fd != -1) note_descriptor(notify_fd);
    }
    // No logger or supervisor of ours may speak for fanrelay, whatever the value was.
    unsetenv("NOTIFY_SOCKET");
  }
  int fd = notification_descriptor();
  if (fd == -1) return;
  int flags = fcntl(fd, F_GETFD);
  if (flags == -1 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return;
  note_descriptor(fd);
  notification_fd = fd;
}

void await_readiness() {
  if (notify_fd == -1 && notification_fd == -1) return;
  awaiting = true;
  size_t count = 0;
  for (const output *o = outputs; o != nullptr; o = o->link) count += o->logger_pid != 0;
  awaited_count = count;
  if (count != 0) {
    awaited = static_cast<pid_t *>(malloc(count * sizeof *awaited));
    seen_running = static_cast<bool *>(calloc(count, sizeof *seen_running));
    if (awaited == nullptr || seen_running == nullptr) {
      free(awaited);
      free(seen_running);
      awaited = nullptr;
      seen_running = nullptr;
    } else {
      size_t i = 0;
      for (const output *o = outputs; o != nullptr; o = o->link) {
        if (o->logger_pid != 0) awaited[i++] = o->logger_pid;
      }
      qsort(awaited, count, sizeof *awaited, compare_pids);
    }
  }
  last_look = {};
  check_readiness();
}

// A supervisor awaited that has exited, or cannot be waited for, holds nothing back; nor does
// a logger whose record the scan has dropped.
void check_readiness() {
  if (!awaiting || !once_every(&last_look, LOOK_SECONDS, now_seconds())) return;
  for (const output *o = outputs; o != nullptr; o = o->link) {
    if (o->logger_pid == 0) continue;
    long at = awaited_at(o->logger_pid);
    if (at == -1) continue;
    bool listed = at != LONG_MAX;
    if (listed && seen_running[at]) continue;
    if (supervisor_running(o)) {
      if (listed) seen_running[at] = true;
      continue;
    }
    if (has_exited(o->logger_pid) != 0) continue;
    return;
  }
  tell_ready();
}

int readiness_timeout() {
  if (!awaiting) return -1;
  return static_cast<int>(LOOK_SECONDS * 1000) + 1;
}

void tell_stopping() {
  awaiting = false;
  if (stopping_told) return;
  stopping_told = true;
  notify("STOPPING=1");
}
