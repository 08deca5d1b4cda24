// The logger processes: the suite's supervisor ("supervise <name>" under daemontools) started
// on a pipe, in a process group of its own, and the process groups that fanrelay ends itself.
// The stop is in stop.cpp.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

namespace {

// Makes room for one more item in a list grown by doubling; false when memory is short.
bool room_for_one(void **items, size_t count, size_t *room, size_t item_size) {
  if (count < *room) return true;
  size_t grown_room = *room == 0 ? 16 : *room * 2;
  void *grown = realloc(*items, grown_room * item_size);
  if (grown == nullptr) return false;
  *items = grown;
  *room = grown_room;
  return true;
}

// Process groups sent TERM, and when; one still there RESCAN_SECONDS later gets KILL.
struct ended_group {
  pid_t pgid;
  double since;
};
ended_group *ended;
size_t ended_count;
size_t ended_room;

void forget_ended(size_t i) { ended[i] = ended[--ended_count]; }

// The supervise processes whose group fanrelay ended itself, until their exit is collected:
// an exit that fanrelay caused is no news.
pid_t *ended_pids;
size_t ended_pid_count;
size_t ended_pid_room;

// Whether a logger directory is held by a live supervisor that is not ours: the FIFO it
// listens on (supervise/ok, or supervise/control under s6) can be opened for writing only
// while it does (as svok asks).
bool held_elsewhere(const char *name) {
  char path[NAME_ARG_SIZE + 32];
  const char *listener = suite_listener();
  size_t length = strlen(name);
  size_t listener_length = strlen(listener);
  if (length + 1 + listener_length + 1 > sizeof path) return false;
  memcpy(path, name, length);
  path[length] = '/';
  memcpy(path + length + 1, listener, listener_length + 1);
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return false;
  close(fd);
  return true;
}

// Reports a start that did not happen, at most once every START_REPORT_SECONDS per output
// while the failures last: the start is tried again at every scan.
bool report_start_failure(output *o) {
  double now = now_seconds();
  if (o->start_reported != 0 && now - o->start_reported < START_REPORT_SECONDS) return false;
  o->start_reported = now;
  return true;
}

}  // namespace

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

// Whether a child has exited (1), not yet (0), or cannot be waited for (-1), without
// collecting it.
int has_exited(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == EINTR ? 0 : -1;
  }
  return info.si_pid == pid ? 1 : 0;
}

void pause_briefly() {
  const timespec tick = {0, 20 * 1000 * 1000};
  nanosleep(&tick, nullptr);
}

// A pause that starts at a millisecond and doubles up to pause_briefly's: most children
// that are waited for exit within a few milliseconds.
void pause_growing(long *ms) {
  const timespec tick = {0, *ms * 1000 * 1000};
  nanosleep(&tick, nullptr);
  if (*ms < 20) *ms *= 2;
}

// Forks with every signal held, so that no handler of ours runs in the child; the child gets
// back the dispositions and the mask that fanrelay was started with before it runs anything.
pid_t fork_child() {
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  pid_t pid = fork();
  if (pid == 0) {
    restore_signals();  // the mask too
    return 0;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return pid;
}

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

// Starts the logger of an output that has none. A start that fails (no pipe, no fork, or the
// directory held by a supervise that is not ours) leaves the output without a process; the
// scan tries again each time, and the failure is reported once a minute while it lasts.
void start_logger(output *o) {
  if (held_elsewhere(o->name)) {
    if (report_start_failure(o)) err_arg("Logger directory held by another supervise: ", o->name);
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (report_start_failure(o)) err_arg("Could not create pipe to reader ", o->name);
    return;
  }
  pid_t pid = spawn_supervise(o->name, fds[0]);
  if (pid == 0) {
    if (report_start_failure(o)) err(suite_text(suite_text_id::fork_supervisor));
    close(fds[0]);
    close(fds[1]);
    return;
  }
  o->start_reported = 0;
  o->logger_pid = pid;
  close(fds[0]);
  o->pipe_fd = fds[1];
  set_nonblocking(fds[1]);
}

// Ends one process group with TERM, and CONT in case it was stopped; check_ended_groups and
// the stop make sure it goes.
void end_one_group(pid_t pgid) {
  if (kill(-pgid, SIGTERM) != 0) return;
  kill(-pgid, SIGCONT);
  void *list = ended;
  bool room = room_for_one(&list, ended_count, &ended_room, sizeof *ended);
  ended = static_cast<ended_group *>(list);
  if (room) ended[ended_count++] = {pgid, now_seconds()};
}

// Ends a logger's process group (its supervisor and the logger it runs), and the groups of its
// own that the suite's supervisor gave the logger, found before the supervisor is signalled.
void end_group(pid_t pgid) {
  pid_t services[SERVICE_GROUPS_MAX];
  size_t count = service_groups(pgid, services, SERVICE_GROUPS_MAX);
  end_one_group(pgid);
  for (size_t i = 0; i < count; i++) end_one_group(services[i]);
}

// Notes that fanrelay has ended this supervise's group itself, so that its exit is no news.
void expect_exit(pid_t pid) {
  void *list = ended_pids;
  bool room = room_for_one(&list, ended_pid_count, &ended_pid_room, sizeof *ended_pids);
  ended_pids = static_cast<pid_t *>(list);
  if (room) ended_pids[ended_pid_count++] = pid;
}

// Whether fanrelay ended this supervise itself; forgets it, since it is collected now.
bool ended_by_us(pid_t pid) {
  for (size_t i = 0; i < ended_pid_count; i++) {
    if (ended_pids[i] == pid) {
      ended_pids[i] = ended_pids[--ended_pid_count];
      return true;
    }
  }
  return false;
}

size_t ended_groups_left() { return ended_count; }

// Forgets the ended groups that have gone, and kills those that outlived their grace (a
// logger stuck in the middle of a line that will never be finished). Each scan gives them
// RESCAN_SECONDS.
void check_ended_groups(double grace) {
  double now = now_seconds();
  for (size_t i = 0; i < ended_count;) {
    if (kill(-ended[i].pgid, 0) != 0) {
      forget_ended(i);
    } else if (now - ended[i].since >= grace) {
      kill(-ended[i].pgid, SIGKILL);
      forget_ended(i);
    } else {
      i++;
    }
  }
}

