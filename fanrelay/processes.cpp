// The process helpers of fanrelay's children (fork, wait, judge, pause) and the bookkeeping of
// the process groups that fanrelay ends itself: the groups sent TERM, given a grace and then
// KILL, and the supervisors whose exit fanrelay caused. The scan and the stop share them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/processes.h"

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

// Process groups sent TERM, and when; one still there when its grace (check_ended_groups's
// parameter) has passed gets KILL.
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

}  // namespace

// Forks with every signal held, so that no handler of ours runs in the child; the child gets
// back the dispositions, the mask and the descriptor limit that fanrelay was started with
// before it runs anything.
pid_t fork_child() {
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  pid_t pid = fork();
  if (pid == 0) {
    restore_signals();  // the mask too
    restore_descriptor_limit();
    return 0;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return pid;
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

// s6-supervise runs its service in a session and process group of its own, which a signal to
// the supervisor's group does not reach: ending a supervisor directly must end those groups
// too. They are found here, while the supervisor lives and the service is still its child
// (once the supervisor has gone, its children belong to init): each child of the supervisor
// that leads a group. Under daemontools and runit the service is in the supervisor's group,
// and none is found. Fills groups with up to room of them and gives their number.
size_t service_groups(pid_t supervisor, pid_t *groups, size_t room) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(supervisor),
           static_cast<int>(supervisor));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return 0;
  char buf[256];
  size_t length = read_small_file(fd, buf, sizeof buf);
  close(fd);
  // A full buffer may end in the middle of a number: that one is left out.
  if (length == sizeof buf - 1) {
    while (length > 0 && buf[length - 1] != ' ') length--;
  }
  buf[length] = '\0';
  size_t count = 0;
  const char *p = buf;
  while (count < room) {
    char *end;
    long child = strtol(p, &end, 10);
    if (end == p) break;
    p = end;
    if (child <= 0) continue;
    pid_t pid = static_cast<pid_t>(child);
    if (getpgid(pid) == pid) groups[count++] = pid;
  }
  return count;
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

// Ends a logger's process groups: its supervisor's (the supervisor and, under daemontools and
// runit, the logger it runs), and the groups of its own that the suite's supervisor gave the
// logger, found before the supervisor is signalled.
void end_logger_groups(pid_t supervisor) {
  pid_t services[SERVICE_GROUPS_MAX];
  size_t count = service_groups(supervisor, services, SERVICE_GROUPS_MAX);
  end_one_group(supervisor);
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
// logger stuck in the middle of a line that will never be finished): RESCAN_SECONDS from the
// scan, less at the very end.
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
