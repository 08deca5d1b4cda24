// Following the file's name: when the name has come to lead to another file, or to none, the
// name is opened again, so that a rotation that moves or removes the file needs no SIGHUP.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "penwell/penwell.h"

constexpr long long LOOK_NANOSECONDS = 1000000000;

// The monotonic time, in nanoseconds, before which no look is made.
static long long next_look = 0;
// opens_done() when the last failed open was warned about: the next failure is warned about
// only after an open has worked since. 0 is no count of a look's: the file is open by then.
static unsigned long warned_at = 0;

// Whether a look is due. The coarse clock is read from memory that the kernel keeps up to
// date (the vDSO), with no system call: a read per block costs a few nanoseconds, against
// microseconds for the read and the write of the block. Its resolution of a few milliseconds
// is plenty for a look a second.
static bool look_due() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return false;
  long long t = now.tv_sec * 1000000000LL + now.tv_nsec;
  if (t < next_look) return false;
  next_look = t + LOOK_NANOSECONDS;
  return true;
}

// Whether the name leads to a file other than the open one, or to none. Any other failure of
// the look (ENOTDIR, ELOOP, EACCES) says nothing about where the name leads: the open file
// stays, and the next look tries again. In a directory that another user may change, a link
// under the name is itself what the name leads to: another file, which the open then refuses.
static bool leads_elsewhere() {
  struct stat st;
  int looked = file_directory_is_anothers() ? lstat(file_path, &st) : stat(file_path, &st);
  if (looked == 0) return !is_open_file(st);
  return errno == ENOENT;
}

// Opens the name, and only once that has worked gives up the old file for the new one. An open
// that fails leaves the old file in use; it is warned about once, until an open has worked.
static void reopen_by_name() {
  int error = 0;
  int fd = open_by_name(&error);
  if (fd == -1) {
    if (warned_at != opens_done()) {
      warn_sys("Error opening the output file anew, writing on to the old one", error);
      warned_at = opens_done();
    }
    return;
  }
  replace_file(fd);
}

// SIGHUP is held over the look, the open and the swap, so that on_hup never lands between
// them: it would close the file being replaced, or be undone by the swap. A SIGHUP handled
// after the look began but before the hold has already opened the name: nothing is left to do.
// SIGINT and SIGTERM are not held: on_term stops the program at any step.
void follow_name() {
  if (!open_file_is_regular() || !look_due()) return;
  sig_atomic_t seen = hup_count;
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hup, &old);
  if (hup_count == seen && leads_elsewhere()) reopen_by_name();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}
