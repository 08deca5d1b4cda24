// fanrelay's entry and lifecycle: start-up steps that may still fail with status 1, then the
// loop, which only reports and carries on, then the stop of every logger.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

int self_pipe[2];

static void put_stderr(const char *text) {
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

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

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void post_event(char event) {
  if (write(self_pipe[1], &event, 1) != 1) err("Could not send event to self");
}

// The only signal handler: one byte into self_pipe, and the loop does the work. errno is
// kept, since the handler may run between a failing call and the test of its errno.
void forward_signal(int sig) {
  int saved = errno;
  post_event(sig == SIGALRM ? EVENT_RESCAN : EVENT_STOP);
  errno = saved;
}

// A write to a pipe whose logger has gone must fail with EPIPE, not end the program; a
// handler (unlike SIG_IGN) is not passed on to the children through exec.
static void ignore_signal(int) {}

void handle_event() {
  char event;
  if (read(self_pipe[0], &event, 1) != 1) return;
  switch (event) {
    case EVENT_STOP:
      input_done = 1;
      break;
    case EVENT_RESCAN:
      scan_loggers();
      alarm(RESCAN_SECONDS);
      break;
    default:
      err("Unknown event sent to self?!?");
  }
}

// Handlers stay installed, hold their own signal while they run and resume interrupted reads
// and writes; select and sleeps still return early.
static void install(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

int main(int argc, char **argv) {
  if (argc > 1 && chdir(argv[1]) != 0) {
    err_arg("Couldn't chdir to ", argv[1]);
    return 1;
  }
  // A self-pipe beyond the descriptor sets could never be watched.
  if (pipe(self_pipe) != 0 || self_pipe[0] >= FD_SETSIZE) {
    err("Couldn't create self pipe");
    return 1;
  }
  scan_loggers();
  install(SIGALRM, forward_signal);
  install(SIGINT, forward_signal);
  install(SIGTERM, forward_signal);
  install(SIGQUIT, forward_signal);
  install(SIGPIPE, ignore_signal);
  alarm(RESCAN_SECONDS);
  set_nonblocking(0);
  run_loop();
  wait_loggers_drained();
  stop_all_loggers();
  return 0;
}
