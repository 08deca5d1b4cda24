// The start of a logger: the suite's supervisor ("supervise <name>" under daemontools) started
// on a pipe, in a process group of its own. The stop is in stop.cpp, the helpers for children
// and the groups fanrelay ends in processes.cpp.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "fanrelay/another.h"
#include "fanrelay/basics.h"
#include "fanrelay/builtin.h"
#include "fanrelay/loggers.h"
#include "fanrelay/processes.h"
#include "fanrelay/ring.h"
#include "fanrelay/suite.h"

namespace {

// How long a failed start, or a directory held by another supervisor, stays unreported while
// its start is tried again at every scan.
constexpr double START_REPORT_SECONDS = 60;

// Whether the FIFO at name/listener can be opened for writing: a live supervisor listens on it
// (as svok asks).
bool listened_on(const char *name, const char *listener) {
  char path[NAME_ARG_SIZE + 32];
  if (!join_path(path, sizeof path, name, listener)) return false;
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;
  close(fd);
  return true;
}

// Whether a logger directory is held by a live supervisor that is not ours: one listens on the
// suite's FIFO (supervise/ok, or supervise/control under s6), or holds the flock on
// supervise/lock (a built-in supervisor, which listens on nothing). The built-in supervisor
// looks for both FIFOs, and takes the lock itself (builtin.cpp).
bool held_elsewhere(const char *name) {
  if (listened_on(name, suite_listener())) return true;
  if (suite_builtin()) return listened_on(name, "supervise/control");
  return lock_held(name);
}

// Forks the supervisor of the logger directory name, with read_end as its standard input;
// its process id, or 0 when the fork failed.
pid_t spawn_supervise(const char *name, int read_end) {
  pid_t parent = getpid();
  pid_t pid = fork_child();
  if (pid == -1) return 0;  // reported by the caller
  if (pid > 0) {
    setpgid(pid, pid);  // also in the child: whichever runs first
    return pid;
  }
  // A group of its own: a signal to fanrelay's group (Ctrl-C at a terminal) reaches fanrelay
  // alone, which then delivers what it has read and stops every logger itself.
  setpgid(0, 0);
  // When fanrelay dies, however it dies (kill -9, the OOM killer), its supervise dies at once
  // with it: its logger then reads what its pipe holds, sees the end of its input, since
  // nobody else holds a write end, and exits; a new fanrelay can take the directory over.
  // KILL, not TERM: supervise would pass TERM on to the logger, which might drop what its
  // pipe holds. If fanrelay died before the request was made, nobody would send it.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  if (read_end != 0) {
    close(0);
    dup2(read_end, 0);
    close(read_end);
  }
  // Every pipe of fanrelay's, the write end of this logger's own among them, is closed on
  // exec: a logger whose pipe fanrelay closes sees the end of its input.
  exec_supervisor(name);
  err(suite_text(suite_text_id::exec_supervisor));
  _exit(1);
}

// Whether a start that did not happen is to be reported now: at most once every
// START_REPORT_SECONDS per output while the failures last, since the start is tried again at
// every scan.
bool report_start_failure(output *o) {
  return once_every(&o->start_reported, START_REPORT_SECONDS, now_seconds());
}

// Locks o's directory for the built-in supervisor; -1 when that failed, said at most once
// every START_REPORT_SECONDS.
int lock_for_builtin(output *o) {
  moment reported = o->start_reported;
  bool say = once_every(&reported, START_REPORT_SECONDS, now_seconds());
  int lock = lock_directory(o->name, say);
  if (lock == -1) o->start_reported = reported;
  return lock;
}

}  // namespace

// Starts the logger of an output that has none. A start that fails (no pipe, no fork, the
// directory held by a supervisor that is not ours, or a served directory, a logger directory
// or a run that another user may change) leaves the output without a process; the scan tries
// again each time, and the failure is reported once a minute while it lasts.
void start_logger(output *o) {
  if (!served_directory_trusted()) return;
  if (const char *refusal = logger_refusal(o->name)) {
    if (report_start_failure(o)) err_name(refusal, o->name);
    return;
  }
  if (held_elsewhere(o->name)) {
    if (report_start_failure(o)) err_name("Logger directory held by another supervisor: ", o->name);
    return;
  }
  // The built-in supervisor's lock is taken here, held by its child, and closed here at once.
  int lock = -1;
  if (suite_builtin() && (lock = lock_for_builtin(o)) == -1) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (lock != -1) close(lock);
    if (report_start_failure(o)) err_name("Could not create pipe to reader ", o->name);
    return;
  }
  note_descriptor(fds[0]);
  note_descriptor(fds[1]);
  pid_t pid = lock != -1 ? spawn_builtin(o->name, fds[0], lock) : spawn_supervise(o->name, fds[0]);
  if (lock != -1) close(lock);
  if (pid == 0) {
    if (report_start_failure(o)) err(suite_text(suite_text_id::fork_supervisor));
    close(fds[0]);
    close(fds[1]);
    return;
  }
  o->start_reported = {};
  o->logger_pid = pid;
  close(fds[0]);
  set_nonblocking(fds[1]);
  take_pipe(o, fds[1]);
}

// A supervisor of ours runs for o when it listens on the suite's FIFO, as svok asks: from then
// on it starts the logger and answers the stop command. The built-in supervisor runs from its
// fork on: it needs no exec, and its lock was taken before.
bool supervisor_running(const output *o) {
  if (o->logger_pid == 0) return false;
  return suite_builtin() || listened_on(o->name, suite_listener());
}
