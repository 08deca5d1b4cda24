// The logger processes: "supervise <name>" started on a pipe, "svc -dx <name>" at the end.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

namespace {

// The name as an argument to supervise and svc: a name that begins with "-" goes as
// "./name", so that no directory name can be read as an option.
const char *name_argument(const char *name, char (&buf)[NAME_MAX + 3]) {
  if (name[0] != '-') return name;
  buf[0] = '.';
  buf[1] = '/';
  strncpy(buf + 2, name, NAME_MAX);
  buf[NAME_MAX + 2] = '\0';
  return buf;
}

// Waits for one child, also when it stops; a wait that a signal interrupts is made again.
bool wait_child(pid_t pid, int *status) {
  for (;;) {
    if (waitpid(pid, status, WUNTRACED) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// Judges a collected status: only a normal exit with status 0 passes; otherwise one of the
// two texts is reported.
bool exited_cleanly(int status, const char *crashed, const char *failed) {
  if (!WIFEXITED(status)) {
    err(crashed);
    return false;
  }
  if (WEXITSTATUS(status) != 0) {
    err(failed);
    return false;
  }
  return true;
}

// Whether a child has exited, without collecting it: the stop still waits for it.
bool has_exited(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Waits until one logger's pipe is read empty, its supervise is gone, or it has taken
// nothing for RESCAN_SECONDS.
void wait_drained(const output *o) {
  int pending = 0;
  int last = -1;
  double since = now_seconds();
  const timespec tick = {0, 10 * 1000 * 1000};
  while (ioctl(o->pipe_fd, FIONREAD, &pending) == 0 && pending > 0) {
    if (o->logger_pid == 0 || has_exited(o->logger_pid)) return;
    if (pending != last) {
      last = pending;
      since = now_seconds();
    } else if (now_seconds() - since >= RESCAN_SECONDS) {
      return;
    }
    nanosleep(&tick, nullptr);
  }
}

}  // namespace

pid_t spawn_supervise(const char *name, int read_end) {
  pid_t pid = fork();
  if (pid == -1) {
    err("fork() failed while trying to run supervise");
    return 0;
  }
  if (pid > 0) return pid;
  if (read_end != 0) {
    close(0);
    dup2(read_end, 0);
    close(read_end);
  }
  char buf[NAME_MAX + 3];
  execlp("supervise", "supervise", name_argument(name, buf), static_cast<char *>(nullptr));
  err("Could not exec supervise");
  _exit(1);
}

void start_logger(output *o) {
  int fds[2];
  if (pipe(fds) != 0) {
    err_arg("Could not create pipe to reader ", o->name);
    return;
  }
  // The loop's descriptor sets end at FD_SETSIZE; a pipe above it could never be watched.
  if (fds[1] >= FD_SETSIZE) {
    err_arg("Too many open descriptors to start reader ", o->name);
    close(fds[0]);
    close(fds[1]);
    return;
  }
  pid_t pid = spawn_supervise(o->name, fds[0]);
  if (pid == 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  o->logger_pid = pid;
  close(fds[0]);
  o->pipe_fd = fds[1];
  set_nonblocking(fds[1]);
}

// svc -d stops a logger with TERM, and a logger may drop what is still in its pipe when it
// stops. So before the stops, each logger that is still reading is given the time to read
// its pipe empty.
void wait_loggers_drained() {
  for (output *o = outputs; o != nullptr; o = o->link) {
    if (o->pipe_fd != -1) wait_drained(o);
  }
}

void stop_logger(const char *name, pid_t logger_pid) {
  pid_t pid = fork();
  if (pid == -1) {
    err("fork failed while trying to run svc");
    return;
  }
  if (pid == 0) {
    char buf[NAME_MAX + 3];
    execlp("svc", "svc", "-dx", name_argument(name, buf), static_cast<char *>(nullptr));
    err("exec of svc failed");
    _exit(1);
  }
  int status;
  if (!wait_child(pid, &status)) {
    err("Could not wait for svc to exit");
    return;
  }
  if (!exited_cleanly(status, "svc crashed", "svc failed") || logger_pid == 0) return;
  if (!wait_child(logger_pid, &status)) {
    err("Could not wait for supervise to exit");
    return;
  }
  exited_cleanly(status, "supervise crashed", "supervise failed");
}

void stop_all_loggers() {
  for (output *o = outputs; o != nullptr; o = o->link) stop_logger(o->name, o->logger_pid);
}
