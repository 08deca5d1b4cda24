// The output file. The open and every write are retried every RETRY_SECONDS until they
// succeed; the sync and the close are tried once. A signal handler may run between any two
// steps and replace file_fd, so each try reads it afresh.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "penwell/penwell.h"

// Waits RETRY_SECONDS before the next try, unless a SIGHUP has been handled since the try
// began (hup_count was `seen` then): the file has been reopened meanwhile, so the next try
// comes at once. SIGHUP is held from that look until the wait has begun, so one landing in
// between still cuts the wait short; so does any other handled signal.
//
// SIGHUP is let in during the wait even when the wait runs inside on_hup, where the system
// holds it back: otherwise a second SIGHUP could not cut short a pause of the open that a
// first one started. The wait is the only place where on_hup can be entered again, and a
// nested on_hup only counts the signal and returns, so the nesting goes no deeper than one.
static void pause_retry(sig_atomic_t seen) {
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hup, &old);
  if (hup_count == seen) {
    sigset_t during = old;
    sigdelset(&during, SIGHUP);
    struct timespec wait = {RETRY_SECONDS, 0};
    ppoll(nullptr, 0, &wait, &during);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// What the open file is, taken once at each open: a look at the name compares with it
// (follow.cpp). Written at an open, inside on_hup or with SIGHUP held, and read with SIGHUP
// held, so a reader never sees half of it; only the flag is read without the hold.
static struct {
  dev_t dev;
  ino_t ino;
  unsigned long opens;  // the opens that have worked, of any kind
} opened;
static volatile sig_atomic_t opened_regular = 0;

static void note_opened(int fd) {
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    opened.dev = st.st_dev;
    opened.ino = st.st_ino;
  }
  opened.opens++;
  opened_regular = regular;
}

bool open_file_is_regular() { return opened_regular; }

bool is_open_file(const struct stat &st) {
  return opened_regular && st.st_dev == opened.dev && st.st_ino == opened.ino;
}

unsigned long opens_done() { return opened.opens; }

// Stores a freshly opened descriptor unless a SIGHUP handler, running after our open returned,
// has opened the file itself meanwhile: then ours is surplus. The caught signals are held
// over the test and the store so that no handler can land between them.
static void store_fd(int fd) {
  sigset_t caught, old;
  sigemptyset(&caught);
  sigaddset(&caught, SIGHUP);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  sigprocmask(SIG_BLOCK, &caught, &old);
  if (file_fd == -1) {
    file_fd = fd;
    note_opened(fd);
  } else {
    close(fd);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// In a directory that another user may change, the name is not trusted: a link there is not
// followed (ELOOP), a FIFO with no reader is not waited on (O_NONBLOCK, ENXIO), and what opens
// is kept only when it is a regular file with no other link. Who made another link cannot be
// told, and where fs.protected_hardlinks is off it may lead to any file of root's. O_NONBLOCK
// stays on the file: it changes nothing for a regular file.
int open_by_name(int *error) {
  if (!file_directory_is_anothers()) {
    int fd = open(file_path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd == -1) *error = errno;
    return fd;
  }
  int fd = open(file_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd == -1) {
    *error = errno == ENXIO ? NOT_REGULAR : errno;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *error = NOT_REGULAR;
  } else if (st.st_nlink > 1) {
    *error = LINKED_ELSEWHERE;
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

void open_file() {
  while (file_fd == -1) {
    sig_atomic_t seen = hup_count;
    int error = 0;
    int fd = open_by_name(&error);
    if (fd != -1) {
      store_fd(fd);
      return;
    }
    // A SIGHUP landing after the failed open may have opened the file itself: nothing to
    // warn about then, and no reason to pause with the file open.
    if (file_fd != -1) return;
    warn_sys("Error opening the output file, pausing", error);
    pause_retry(seen);
  }
}

void write_all(ssize_t count) {
  ssize_t written = 0;
  while (written < count) {
    sig_atomic_t seen = hup_count;
    ssize_t n = write(file_fd, in_buf + written, static_cast<size_t>(count - written));
    if (n == -1) {
      warn_sys("Can't write, pausing", errno);
      pause_retry(seen);
      continue;
    }
    written += n;
  }
}

// One fsync, and then the close, whatever the fsync gave. A failed fsync is reported once and
// not tried again: after a failure the kernel may have dropped the pages it could not write
// and marked them clean, so a later fsync that succeeds proves nothing about them, and
// retrying would only keep a SIGTERM from ending the program, or a SIGHUP from opening the
// new file, for as long as the failure lasts. A file that cannot be synced at all (/dev/null,
// a FIFO, a terminal) fails with EINVAL: there is nothing to sync, so it counts as synced. A
// failed close still releases the descriptor, so it too is reported once and the file counts
// as closed; closing the same number again could only fail for ever or close a file opened
// since.
static void sync_fd(int fd) {
  if (fsync(fd) != 0 && errno != EINVAL) warn_sys("Error syncing the file, pausing", errno);
}

static void close_fd(int fd) {
  if (close(fd) == -1) warn_sys("Error closing the file, pausing", errno);
}

void sync_close() {
  if (file_fd < 0) return;
  sync_fd(file_fd);
  int fd = file_fd;
  file_fd = -1;
  opened_regular = 0;
  close_fd(fd);
}

// The old file is synced while it is still file_fd and closed once fd has taken its place, so
// that a SIGINT or SIGTERM at any step stops with a file_fd that is open: on_term syncs and
// closes that one, and the exit closes the other.
void replace_file(int fd) {
  int old = file_fd;
  sync_fd(old);
  file_fd = fd;
  note_opened(fd);
  close_fd(old);
}
