// Writing a whole buffer to a descriptor that may be non-blocking, shared by the programs
// that copy to standard output (and twinfeed, to its program's pipe).
//
// Standard output is inherited, and may be non-blocking (a terminal or a pipe that a
// previous program left so, or a parent's choice). There EAGAIN only means "not now". A
// blocking pipe too may take a large buffer in parts: a write that has moved some bytes
// returns early when a signal stops or interrupts the writer (Ctrl-Z and fg, a tracer, a
// handler). Either way the rest is written once there is room.
#pragma once

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <unistd.h>

// Waits in poll(2) until fd is ready for events; an interrupted wait is simply repeated.
inline void wait_ready(int fd, short events) {
  pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) == -1 && errno == EINTR) {
  }
}

// The ordinary wait of write_whole: until fd has room.
inline void wait_for_room(int fd) { wait_ready(fd, POLLOUT); }

// Writes all count bytes of buf to fd. After a write that leaves bytes over (a full
// non-blocking descriptor, a signal), wait_room(fd) runs before the rest is written; a
// caller that must also watch something else while it waits passes its own. False, with
// errno as the write left it, when a write fails otherwise or takes nothing.
inline bool write_whole(int fd, const char *buf, size_t count,
                        void (*wait_room)(int) = wait_for_room) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, buf + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (done < count) wait_room(fd);
    } else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait_room(fd);
    } else {
      return false;
    }
  }
  return true;
}
