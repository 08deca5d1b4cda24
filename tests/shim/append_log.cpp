// append-log FILE: a logger for the tests that appends its standard input to FILE, as
// "cat >> FILE" would, except at a TERM: it ends only after writing out what it has read,
// as multilog finishes the line it holds. A cat killed by the stop's TERM drops the chunk it
// has read and not yet written, which a test could not tell from a byte that fanrelay lost.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopping;

void note_stop(int) { stopping = 1; }

bool write_all(int fd, const char *buf, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, buf, length);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 100;
  int out = open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out == -1) return 111;
  // TERM is held except while waiting for input, so that it never comes between a read and
  // the write of what was read.
  sigset_t term, waiting;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &waiting);
  sigdelset(&waiting, SIGTERM);
  struct sigaction action = {};
  action.sa_handler = note_stop;
  sigaction(SIGTERM, &action, nullptr);
  static char buf[65536];
  for (;;) {
    pollfd input = {0, POLLIN, 0};
    if (ppoll(&input, 1, nullptr, &waiting) == -1) {
      if (errno == EINTR && !stopping) continue;
      return errno == EINTR ? 0 : 111;
    }
    ssize_t n = read(0, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) return 111;
    if (n == 0) return 0;
    if (!write_all(out, buf, static_cast<size_t>(n))) return 111;
  }
}
