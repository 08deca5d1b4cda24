// The logger processes: "supervise <name>" started on a pipe, in a process group of its own,
// and "svc -dx <name>" at the end. Every wait here is bounded: a logger that cannot be reached
// or will not stop is ended directly, so that the stop always ends.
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

// How "svc -dx name" ended. svc exits 0 also when it could not reach the supervise (one
// that has only just started and does not listen yet, or whose directory has gone): it then
// only warns, and the warning is how the two are told apart.
enum class svc_outcome { failed, unreached, reached };

// Passes on what svc writes to its standard error (read from fd until its end) to ours;
// true when there was anything.
bool pass_on_warnings(int fd) {
  bool any = false;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    ssize_t w = write(2, buf, static_cast<size_t>(n));
    (void)w;
  }
}

// Runs "svc -dx name" and judges how it ended. svc's standard error comes through a pipe of
// ours to tell whether it warned; without that pipe, svc writes straight to ours, and an exit
// status of 0 counts as unreached, so that the supervise is asked again.
svc_outcome run_svc(const char *name) {
  int warnings[2];
  bool watched = pipe2(warnings, O_CLOEXEC) == 0;
  pid_t pid = fork_child();
  if (pid == -1) {
    err("fork failed while trying to run svc");
    if (watched) {
      close(warnings[0]);
      close(warnings[1]);
    }
    return svc_outcome::failed;
  }
  if (pid == 0) {
    if (watched && dup2(warnings[1], 2) == -1) _exit(111);
    char buf[NAME_MAX + 3];
    execlp("svc", "svc", "-dx", name_argument(name, buf), static_cast<char *>(nullptr));
    err("exec of svc failed");
    _exit(1);
  }
  bool warned = true;
  if (watched) {
    close(warnings[1]);
    warned = pass_on_warnings(warnings[0]);
    close(warnings[0]);
  }
  int status;
  if (!wait_child(pid, &status)) {
    err("Could not wait for svc to exit");
    return svc_outcome::failed;
  }
  if (!exited_cleanly(status, "svc crashed", "svc failed")) return svc_outcome::failed;
  return warned ? svc_outcome::unreached : svc_outcome::reached;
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
    err("fork() failed while trying to run supervise");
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
  char buf[NAME_MAX + 3];
  execlp("supervise", "supervise", name_argument(name, buf), static_cast<char *>(nullptr));
  err("Could not exec supervise");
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

// Ends a logger's process group (its supervise and the logger it runs) with TERM, and CONT
// in case it was stopped; check_ended_groups and the stop make sure it goes.
void end_group(pid_t pgid) {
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
  svc_outcome asked = run_svc(name);
  if (pid == 0) return;
  double start = now_seconds();
  double retry = start + STOP_RETRY_SECONDS;
  long pause_ms = 1;
  for (;;) {
    if (asked == svc_outcome::failed) {
      // Nobody else will stop it: a logger never sees the end of its input.
      end_group(pid);
      return;
    }
    int exited = has_exited(pid);
    if (exited == -1) {
      err("Could not wait for supervise to exit");
      return;
    }
    if (exited == 1) {
      end_group(pid);  // whatever it left behind
      int status;
      if (!wait_child(pid, &status)) {
        err("Could not wait for supervise to exit");
        return;
      }
      exited_cleanly(status, "supervise crashed", "supervise failed");
      return;
    }
    double now = now_seconds();
    if (now - start >= STOP_SECONDS) {
      err_arg("supervise did not stop, ending reader ", name);
      end_group(pid);
      return;
    }
    if (asked == svc_outcome::unreached && now >= retry) {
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
