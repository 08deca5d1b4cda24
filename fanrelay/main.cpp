// fanrelay's entry and lifecycle: start-up steps that may still fail with status 1, then the
// loop, which only reports and carries on, then the stop of every logger.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/put_stderr.h"
#include "common/standard_descriptors.h"
#include "common/usage.h"
#include "fanrelay/fanrelay.h"
#include "fanrelay/status_file.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: fanrelay [directory]\n"
    "Copies standard input to one logger per subdirectory, each run as\n"
    "\"supervise NAME\", and stops them with \"svc -dx NAME\" at the end.\n"
    "  directory                 the directory of loggers, entered first\n"
    "                            (default: the working directory)\n"
    "  FANRELAY_SUPERVISOR       s6 or runit: run them under that suite instead;\n"
    "                            builtin: under a supervisor of fanrelay's own\n"
    "  FANRELAY_ZERO_COPY=0      copy every byte to every logger: no tee(2)\n"
    "  FANRELAY_STATUS=FILE      keep FILE current with the counts of the status\n"
    "                            report (FILE.prom: metrics for node_exporter)\n"
    "  lossy                     a file in a logger's directory: that logger may\n"
    "                            lose input rather than hold back the others\n"
    "  SIGALRM                   scan the subdirectories now (done every 5 s)\n"
    "  SIGINT, SIGTERM, SIGQUIT  deliver what was read, stop the loggers, exit 0\n"
    "  SIGUSR1                   a status report of every logger on standard error\n"
    "  SIGUSR2                   ignored\n"
    "  --help, --version         as the only argument: this text, or the version\n";

int self_pipe[2];
volatile sig_atomic_t stop_requested;
volatile sig_atomic_t rescan_requested;
volatile sig_atomic_t status_requested;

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

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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
static void ignore_signal(int) {}

void handle_events() {
  char bytes[64];
  ssize_t n;
  while ((n = read(self_pipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < n; i++) {
      if (bytes[i] != EVENT_STOP && bytes[i] != EVENT_RESCAN && bytes[i] != EVENT_STATUS) {
        err("Unknown event sent to self?!?");
      }
    }
  }
  if (stop_requested) {
    stop_requested = 0;
    input_done = 1;
  }
  bool rescanned = false;
  if (rescan_requested) {
    rescan_requested = 0;
    rescanned = true;
    scan_loggers();
    alarm(RESCAN_SECONDS);
  }
  bool asked = false;
  if (status_requested) {
    status_requested = 0;
    asked = true;
  }
  // One gathering for the report and the status file, so that the two agree.
  if (rescanned || asked) {
    relay_counts counts = gather_counts();
    if (asked) report_status(counts);
    rewrite_status_file(counts);
  }
}

// Standard input's status flags as we found them: the open file is shared with whoever
// started us (a terminal, the shell's pipe), and must not stay non-blocking after us.
static int input_flags = -1;

void restore_input_flags() {
  if (input_flags == -1) return;
  fcntl(0, F_SETFL, input_flags);
  input_flags = -1;
}

// The signals whose disposition fanrelay changes, and what it was started with: every child
// gets those back before it executes its program.
static const int CHANGED_SIGNALS[] = {SIGALRM, SIGHUP,  SIGINT,  SIGTERM, SIGQUIT,
                                      SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD};
static constexpr int CHANGED_COUNT = sizeof CHANGED_SIGNALS / sizeof CHANGED_SIGNALS[0];
static struct sigaction started_with[CHANGED_COUNT];
// The signals fanrelay acts on (or chooses to ignore), let through at start: a parent that
// blocked them (a mask is inherited across exec) would otherwise leave it deaf to its stop
// and rescan signals. The mask it was started with is the children's.
static const int LET_THROUGH[] = {SIGALRM, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2};
static sigset_t mask_started_with;

// The dispositions alone, for a child that keeps its own mask (the built-in supervisor).
void restore_dispositions() {
  for (int i = 0; i < CHANGED_COUNT; i++) sigaction(CHANGED_SIGNALS[i], &started_with[i], nullptr);
}

void restore_signals() {
  restore_dispositions();
  sigprocmask(SIG_SETMASK, &mask_started_with, nullptr);
}

// Handlers stay installed, hold their own signal while they run and resume interrupted reads
// and writes; poll and sleeps still return early.
static void install(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "fanrelay", USAGE);
  keep_arguments(argc, argv);
  open_standard_descriptors();
  const char *suite = getenv("FANRELAY_SUPERVISOR");
  if (!choose_suite(suite)) {
    err_arg("Unknown supervision suite ", suite);
    return 1;
  }
  if (argc > 1 && chdir(argv[1]) != 0) {
    err_arg("Couldn't chdir to ", argv[1]);
    return 1;
  }
  // Close-on-exec: no logger or svc may hold either end.
  if (pipe2(self_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    err("Couldn't create self pipe");
    return 1;
  }
  for (int i = 0; i < CHANGED_COUNT; i++) sigaction(CHANGED_SIGNALS[i], nullptr, &started_with[i]);
  // Exits of children are ours to collect, also when we were started with SIGCHLD ignored.
  signal(SIGCHLD, SIG_DFL);
  // Installed before the first scan: each supervise runs in a process group of its own, so a
  // stop signal must not end us before we can stop the loggers already started.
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
  sigprocmask(SIG_UNBLOCK, &let_through, &mask_started_with);
  choose_status_file(getenv("FANRELAY_STATUS"));
  scan_loggers();
  rewrite_status_file(gather_counts());
  alarm(RESCAN_SECONDS);
  input_flags = fcntl(0, F_GETFL);
  set_nonblocking(0);
  choose_zero_copy();
  run_loop();
  restore_input_flags();
  finish_drops();
  wait_loggers_drained();
  stop_all_loggers();
  rewrite_status_file(gather_counts());  // the final counts
  return 0;
}
