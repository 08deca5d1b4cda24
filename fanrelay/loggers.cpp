// The logger processes: the suite's supervisor ("supervise <name>" under daemontools) started
// on a pipe, in a process group of its own, and its stop command ("svc -dx <name>") at the
// end. Every wait here is bounded: a logger that cannot be reached or will not stop is ended
// directly, so that the stop always ends.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

namespace {

// How long after svc -dx a supervise that has not exited is asked again: the toolkit's
// supervise ignores svc for about a second after it has started.
constexpr double STOP_RETRY_SECONDS = 1;
// How long a supervise may take to exit once svc has been run: its logger may first have to
// pass on what it holds (one that forwards over the network, say).
constexpr double STOP_SECONDS = 3 * RESCAN_SECONDS;
// How long a process group that was sent TERM at the very end may take before it gets KILL.
constexpr double END_GRACE_SECONDS = 1;
// How many process groups of its own a supervisor may have given its logger are ended with it.
constexpr size_t SERVICE_GROUPS_MAX = 8;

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
  if (pid == 0) restore_signals();
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return pid;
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

// The entry of the working directory that leads to o's directory now: its first name while
// that still does, else any entry with its inode (the directory was renamed). Null when
// there is none: the directory has gone. When the working directory cannot be read, the
// first name is all there is to try.
const char *current_name(const output *o, char (&buf)[NAME_MAX + 1]) {
  struct stat st;
  if (stat(o->name, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == o->inode) return o->name;
  DIR *dir = opendir(".");
  if (dir == nullptr) return o->name;
  const char *found = nullptr;
  while (dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (stat(entry->d_name, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == o->inode) {
      strncpy(buf, entry->d_name, NAME_MAX);
      buf[NAME_MAX] = '\0';
      found = buf;
      break;
    }
  }
  closedir(dir);
  return found;
}

// What the stop command wrote, as far as its judgement needs it.
char captured[512];
size_t captured_length;

// Passes on what the stop command writes (read from fd until its end) to our standard
// error, and keeps its beginning in captured.
void pass_on_warnings(int fd) {
  captured_length = 0;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t keep = sizeof captured - captured_length;
    if (keep > static_cast<size_t>(n)) keep = static_cast<size_t>(n);
    memcpy(captured + captured_length, buf, keep);
    captured_length += keep;
    ssize_t w = write(2, buf, static_cast<size_t>(n));
    (void)w;
  }
}

// Runs the suite's stop command ("svc -dx name") and judges how it ended. Its standard
// output and error both come through a pipe of ours, to be judged (sv prints on its standard
// output, which carries only fanrelay's data) and passed on to our standard error. Without
// that pipe, both go straight to our standard error, and the judgement is made without them.
stop_outcome run_svc(const char *name) {
  int warnings[2];
  bool watched = pipe2(warnings, O_CLOEXEC) == 0;
  pid_t pid = fork_child();
  if (pid == -1) {
    err(suite_text(suite_text_id::fork_stop));
    if (watched) {
      close(warnings[0]);
      close(warnings[1]);
    }
    return stop_outcome::failed;
  }
  if (pid == 0) {
    if (watched && dup2(warnings[1], 2) == -1) _exit(111);
    if (dup2(2, 1) == -1) _exit(111);
    exec_stop_command(name);
    err(suite_text(suite_text_id::exec_stop));
    _exit(1);
  }
  if (watched) {
    close(warnings[1]);
    pass_on_warnings(warnings[0]);
    close(warnings[0]);
  }
  int status;
  if (!wait_child(pid, &status)) {
    err(suite_text(suite_text_id::wait_stop));
    return stop_outcome::failed;
  }
  stop_outcome outcome = judge_stop(status, watched ? captured : nullptr, captured_length);
  if (outcome == stop_outcome::failed) {
    err(suite_text(WIFEXITED(status) ? suite_text_id::stop_failed : suite_text_id::stop_crashed));
  }
  return outcome;
}

// Collects children (dropped loggers' supervise) and ends the groups sent TERM at the stop:
// each has END_GRACE_SECONDS from its TERM, then gets KILL.
void finish_ended_groups() {
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    check_ended_groups(END_GRACE_SECONDS);
    if (ended_count == 0) return;
    pause_briefly();
  }
}

}  // namespace

pid_t spawn_supervise(const char *name, int read_end, int write_end) {
  pid_t pid = fork_child();
  if (pid == -1) {
    err(suite_text(suite_text_id::fork_supervisor));
    return 0;
  }
  if (pid > 0) {
    setpgid(pid, pid);  // also in the child: whichever runs first
    return pid;
  }
  // A group of its own: a signal to fanrelay's group (Ctrl-C at a terminal) reaches fanrelay
  // alone, which then delivers what it has read and stops every logger itself.
  setpgid(0, 0);
  if (read_end != 0) {
    close(0);
    dup2(read_end, 0);
    close(read_end);
  }
  // supervise keeps the write end of its own pipe, so that a logger it starts again does not
  // see the end of its input; every other pipe of fanrelay's is closed on exec.
  fcntl(write_end, F_SETFD, 0);
  exec_supervisor(name);
  err(suite_text(suite_text_id::exec_supervisor));
  _exit(1);
}

void start_logger(output *o) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err_arg("Could not create pipe to reader ", o->name);
    return;
  }
  pid_t pid = spawn_supervise(o->name, fds[0], fds[1]);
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

// Ends one process group with TERM, and CONT in case it was stopped; check_ended_groups and
// the stop make sure it goes.
static void end_one_group(pid_t pgid) {
  if (kill(-pgid, SIGTERM) != 0) return;
  kill(-pgid, SIGCONT);
  if (ended_count == ended_room) {
    size_t room = ended_room == 0 ? 16 : ended_room * 2;
    ended_group *grown = static_cast<ended_group *>(realloc(ended, room * sizeof *grown));
    if (grown == nullptr) return;
    ended = grown;
    ended_room = room;
  }
  ended[ended_count++] = {pgid, now_seconds()};
}

// Ends a logger's process group (its supervise and the logger it runs), and the groups of its
// own that the suite's supervisor gave the logger, found before the supervisor is signalled.
void end_group(pid_t pgid) {
  pid_t services[SERVICE_GROUPS_MAX];
  size_t count = service_groups(pgid, services, SERVICE_GROUPS_MAX);
  end_one_group(pgid);
  for (size_t i = 0; i < count; i++) end_one_group(services[i]);
}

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

// svc -d stops a logger with TERM, and a logger may drop what is still in its pipe when it
// stops. So before the stops, every logger that is still reading is given the time to read
// its pipe empty, all at once: the wait ends when no pipe holds anything, or when none has
// been read from for RESCAN_SECONDS.
void wait_loggers_drained() {
  long last_total = -1;
  double last_change = now_seconds();
  for (;;) {
    long total = 0;
    for (output *o = outputs; o != nullptr; o = o->link) {
      int held = 0;
      if (o->pipe_fd == -1 || o->logger_pid == 0) continue;
      if (ioctl(o->pipe_fd, FIONREAD, &held) != 0 || held == 0) continue;
      if (has_exited(o->logger_pid) == 0) total += held;
    }
    if (total == 0) return;
    double now = now_seconds();
    if (total != last_total) {
      last_total = total;
      last_change = now;
    } else if (now - last_change >= RESCAN_SECONDS) {
      for (output *o = outputs; o != nullptr; o = o->link) {
        int held = 0;
        if (o->pipe_fd != -1 && ioctl(o->pipe_fd, FIONREAD, &held) == 0 && held > 0) {
          err_arg("Giving up on stalled reader ", o->name);
        }
      }
      return;
    }
    pause_briefly();
  }
}

// Stops one logger: svc -dx under the name that leads to its directory now, then a wait for
// its supervise. A supervise that svc did not reach (it had only just started) is asked again
// every STOP_RETRY_SECONDS; one that was reached is not asked again, since each request
// sends its logger another TERM. The group is ended after STOP_SECONDS, or at once when svc
// fails.
void stop_logger(const output *o) {
  char buf[NAME_MAX + 1];
  const char *name = current_name(o, buf);
  pid_t pid = o->logger_pid;
  if (name == nullptr) {
    if (pid != 0) {
      err_arg("Cannot reach directory, ending reader ", o->name);
      end_group(pid);
    }
    return;
  }
  // Under s6 the logger runs in a group of its own, which can be found only while its
  // supervisor lives: found now, it is ended with whatever the supervisor leaves behind.
  pid_t services[SERVICE_GROUPS_MAX];
  size_t service_count = pid == 0 ? 0 : service_groups(pid, services, SERVICE_GROUPS_MAX);
  stop_outcome asked = run_svc(name);
  if (pid == 0) return;
  double start = now_seconds();
  double retry = start + STOP_RETRY_SECONDS;
  long pause_ms = 1;
  for (;;) {
    if (asked == stop_outcome::failed) {
      // Nobody else will stop it: a logger never sees the end of its input.
      end_group(pid);
      return;
    }
    int exited = has_exited(pid);
    if (exited == -1) {
      err(suite_text(suite_text_id::wait_supervisor));
      return;
    }
    if (exited == 1) {
      end_group(pid);  // whatever it left behind
      for (size_t i = 0; i < service_count; i++) end_one_group(services[i]);
      int status;
      if (!wait_child(pid, &status)) {
        err(suite_text(suite_text_id::wait_supervisor));
        return;
      }
      exited_cleanly(status, suite_text(suite_text_id::supervisor_crashed),
                     suite_text(suite_text_id::supervisor_failed));
      return;
    }
    double now = now_seconds();
    if (now - start >= STOP_SECONDS) {
      err_arg(suite_text(suite_text_id::supervisor_stuck), name);
      end_group(pid);
      return;
    }
    if (asked == stop_outcome::unreached && now >= retry) {
      asked = run_svc(name);
      retry = now_seconds() + STOP_RETRY_SECONDS;
    }
    pause_growing(&pause_ms);
  }
}

void stop_all_loggers() {
  for (output *o = outputs; o != nullptr; o = o->link) stop_logger(o);
  finish_ended_groups();
}
