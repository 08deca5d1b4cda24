// The events that signals bring. The only signal handler raises its event's flag and writes a
// byte into self_pipe, which wakes the loop; everything a signal causes happens later, in the
// loop (loop.cpp), which takes the flags.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/events.h"

namespace {

constexpr char EVENT_STOP = 0;
constexpr char EVENT_RESCAN = 1;
constexpr char EVENT_STATUS = 2;

// Read end [0] watched by the loop, write end [1] written by the signal handler; both
// non-blocking and close-on-exec.
int self_pipe[2];
// Raised by the signal handler, cleared by the loop when it acts on them.
volatile sig_atomic_t stop_requested;
volatile sig_atomic_t rescan_requested;
volatile sig_atomic_t status_requested;

// The write end is non-blocking: a full pipe already holds a wake-up for the loop, and the
// flag that goes with the event has been set before, so nothing is lost and the handler
// never blocks, however many signals arrive while nobody reads.
void post_event(char event) {
  if (write(self_pipe[1], &event, 1) != 1 && errno != EAGAIN) err("Could not send event to self");
}

// The only signal handler: it raises the event's flag and wakes the loop, which does the work.
// SIGHUP, which "svc -h" sends to a supervised fanrelay, asks for a rescan as the alarm does;
// it must never end fanrelay and orphan its loggers. errno is kept, since the handler may run
// between a failing call and the test of its errno.
void forward_signal(int sig) {
  int saved = errno;
  if (sig == SIGALRM || sig == SIGHUP) {
    rescan_requested = 1;
    post_event(EVENT_RESCAN);
  } else if (sig == SIGUSR1) {
    status_requested = 1;
    post_event(EVENT_STATUS);
  } else {
    stop_requested = 1;
    post_event(EVENT_STOP);
  }
  errno = saved;
}

// A write to a pipe whose logger has gone must fail with EPIPE, not end the program.
void ignore_signal(int) {}

// Handlers stay installed, hold their own signal while they run and resume interrupted reads
// and writes; poll and sleeps still return early.
void install(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// The signals fanrelay acts on (or chooses to ignore), let through at start: a parent that
// blocked them (a mask is inherited across exec) would otherwise leave it deaf to its stop
// and rescan signals. The mask it was started with is the children's.
const int LET_THROUGH[] = {SIGALRM, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2};

}  // namespace

// Close-on-exec: no logger or svc may hold either end.
bool open_self_pipe() {
  if (pipe2(self_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  note_descriptor(self_pipe[0]);
  note_descriptor(self_pipe[1]);
  return true;
}

void install_handlers() {
  // Exits of children are ours to collect, also when we were started with SIGCHLD ignored.
  signal(SIGCHLD, SIG_DFL);
  install(SIGALRM, forward_signal);
  install(SIGHUP, forward_signal);
  install(SIGINT, forward_signal);
  install(SIGTERM, forward_signal);
  install(SIGQUIT, forward_signal);
  install(SIGUSR1, forward_signal);
  install(SIGPIPE, ignore_signal);
  // Sent by a supervisor's command for it (s6-svc -2, sv 2): it must not end fanrelay and
  // lose what the ring holds. It has no use here.
  signal(SIGUSR2, SIG_IGN);
  sigset_t let_through;
  sigemptyset(&let_through);
  for (int sig : LET_THROUGH) sigaddset(&let_through, sig);
  sigprocmask(SIG_UNBLOCK, &let_through, nullptr);
}

int event_fd() { return self_pipe[0]; }

bool events_waiting() { return stop_requested || rescan_requested || status_requested; }

void read_events() {
  char bytes[64];
  ssize_t n;
  while ((n = read(self_pipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; i++) {
      if (bytes[i] != EVENT_STOP && bytes[i] != EVENT_RESCAN && bytes[i] != EVENT_STATUS) {
        err("Unknown event sent to self?!?");
      }
    }
  }
}

bool take_event(event e) {
  volatile sig_atomic_t *flag = e == event::stop     ? &stop_requested
                                : e == event::rescan ? &rescan_requested
                                                     : &status_requested;
  if (!*flag) return false;
  *flag = 0;
  return true;
}
