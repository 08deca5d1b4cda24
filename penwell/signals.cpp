// The handlers do their work themselves, at once, whatever the main loop is doing. Each is
// installed so that it stays installed, its own signal is held while it runs, and an
// interrupted read or write is restarted; a pause still ends early.
#include <csignal>
#include <unistd.h>

#include "penwell/penwell.h"

// SIGHUP: sync and close the file, then open it again by its path, so that a file moved
// away is created anew. The interrupted code goes on with the new file_fd.
static void on_hup(int) {
  sync_close();
  open_file();
}

// SIGINT, SIGTERM: sync and close the file and exit. A block not yet fully written stays so.
static void on_term(int) {
  sync_close();
  _exit(0);
}

static void install(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void install_handlers() {
  install(SIGHUP, on_hup);
  install(SIGINT, on_term);
  install(SIGTERM, on_term);
}
