// The handlers do their work themselves, at once, whatever the main loop is doing.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <unistd.h>

#include "penwell/penwell.h"

// Set while on_hup does its work.
static volatile sig_atomic_t in_hup = 0;

// SIGHUP: sync and close the file, then open it again by its path, so that a file moved
// away is created anew. The interrupted code goes on with the new file_fd. It may have been
// interrupted between a failed call and its warning, so errno is given back as it was.
// Entered again during a pause of its own (pause_retry lets SIGHUP in there), it only counts
// the signal: the pause ends, and the open it delayed is tried again at once.
static void on_hup(int) {
  int saved_errno = errno;
  hup_count = hup_count == SIG_ATOMIC_MAX ? 0 : hup_count + 1;
  if (!in_hup) {
    in_hup = 1;
    sync_close();
    open_file();
    in_hup = 0;
  }
  errno = saved_errno;
}

// SIGINT, SIGTERM: sync and close the file and exit. A block not yet fully written stays so.
// It never returns, so no one reads the errno it leaves.
static void on_term(int) {
  sync_close();
  _exit(0);
}

// The handler stays installed, holds its own signal and those in also_held while it runs,
// and an interrupted read or write is restarted; a pause still ends early.
static void install(int sig, void (*handler)(int), const sigset_t &also_held) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sa.sa_mask = also_held;
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// on_hup holds nothing more: SIGINT and SIGTERM must end the program from any step of a
// reopen. on_term holds all three: the stop is made once, and its one warning is not
// repeated by a second stop signal, or followed by a reopen, while it runs.
//
// The three are let through as well: started with them blocked (a mask is inherited across
// exec), the program could not be stopped or made to reopen. penwell runs no other program,
// so the mask it was started with is needed by no one.
//
// SIGPIPE is ignored: when the file is a FIFO whose reader goes away, the write fails with
// EPIPE and is warned about and retried like any failed write, instead of ending the program
// with the block lost. penwell runs no other program that could inherit this.
void install_handlers() {
  sigset_t none, caught;
  sigemptyset(&none);
  sigemptyset(&caught);
  sigaddset(&caught, SIGHUP);
  sigaddset(&caught, SIGINT);
  sigaddset(&caught, SIGTERM);
  install(SIGHUP, on_hup, none);
  install(SIGINT, on_term, caught);
  install(SIGTERM, on_term, caught);
  signal(SIGPIPE, SIG_IGN);
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}
