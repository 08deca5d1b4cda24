// fanrelay's own supervisor (FANRELAY_SUPERVISOR=builtin), for hosts with no supervision suite:
// for each logger directory a forked child of fanrelay's, named fanrelay-sv, that runs the
// directory's ./run on the logger's pipe and starts it again when it ends, as supervise does,
// until fanrelay sends it TERM. It runs no program of its own and never execs itself.
//
// The directory is locked as the suites lock it, so that no two supervisors run one logger:
// fanrelay makes supervise/lock (nothing else) and takes an exclusive flock on it before the
// fork; the child keeps it for as long as it lives, and fanrelay closes its own copy at once.
//
// The child waits for its two signals, TERM and CHLD, with sigtimedwait while they stay
// blocked from the fork on: it has no handler that could run between two steps, and a TERM
// that comes before it is ready (a stop right after the start) waits for it instead of ending
// it by TERM's default action.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/another.h"
#include "fanrelay/basics.h"
#include "fanrelay/builtin.h"

namespace {

// How long after a start the next one may come: at most one start a second, as supervise.
constexpr double RESTART_SECONDS = 1;
// How often a run that cannot be executed is said, while it is tried again every second.
constexpr double RUN_REPORT_SECONDS = 60;

// The name ps and pidof show for the child, so that "pidof fanrelay" finds fanrelay alone.
constexpr char CHILD_NAME[] = "fanrelay-sv";

// fanrelay's argument strings, one run of bytes in memory: the child writes its name there.
char *arguments_start;
size_t arguments_size;

// The two signals the child waits for, both blocked in it for its whole life.
sigset_t waited;

// Gives the child its own name: the kernel's (PR_SET_NAME, which ps and pgrep show) and the
// argument strings (which pidof and ps -f read), overwritten in the child's copy of them with
// as much of the name as fits, its end first: "fanrelay" alone must not be left.
void rename_child() {
  prctl(PR_SET_NAME, CHILD_NAME, 0, 0, 0);
  if (arguments_start == nullptr || arguments_size < 2) return;
  size_t length = sizeof CHILD_NAME - 1;
  const char *name = CHILD_NAME;
  if (length > arguments_size - 1) {
    name += length - (arguments_size - 1);
    length = arguments_size - 1;
  }
  memset(arguments_start, 0, arguments_size);
  memcpy(arguments_start, name, length);
}

// Closes every descriptor of fanrelay's own in the child, which never execs, so that
// close-on-exec does nothing for it: the self-pipe, the write end of every logger's pipe (its
// own among them, so that its logger sees the end of its input once fanrelay closes it), the
// directory being scanned. fanrelay marks each of its own close-on-exec, and those are what
// a supervise's exec would have closed; what fanrelay inherited without the mark is passed on
// to the logger, as by a supervise. keep is the lock. Without /proc it looks at every
// descriptor up to the highest that fanrelay has opened, not up to the limit: with a hard
// limit of half a million, that would be as many calls per start.
void close_own_descriptors(int keep) {
  DIR *dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    int own = dirfd(dir);
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      int fd = atoi(entry->d_name);
      if (fd <= 2 || fd == keep || fd == own) continue;
      int flags = fcntl(fd, F_GETFD);
      if (flags != -1 && (flags & FD_CLOEXEC) != 0) close(fd);
    }
    closedir(dir);
    return;
  }
  int most = highest_own_descriptor();
  for (int fd = 3; fd <= most; fd++) {
    if (fd == keep) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) != 0) close(fd);
  }
}

// Waits until the moment due; false when a TERM came first (or was already waiting).
bool pause_until(double due) {
  for (;;) {
    double left = due - now_seconds();
    if (left < 0) left = 0;
    time_t whole = static_cast<time_t>(left);
    long nanoseconds = static_cast<long>((left - static_cast<double>(whole)) * 1e9);
    if (nanoseconds > 999999999) nanoseconds = 999999999;  // rounding: sigtimedwait refuses 1e9
    timespec wait = {whole, nanoseconds};
    int sig = sigtimedwait(&waited, nullptr, &wait);
    if (sig == SIGTERM) return false;
    if (sig == -1 && errno == EAGAIN) return true;
    // A CHLD of a run that was collected already, or an interruption: look again.
  }
}

// Starts ./run with the pipe as its standard input. A run that cannot be executed is told
// apart from one that runs and fails at once by a close-on-exec pipe, which the exec closes
// and a failed exec writes its errno into: an exit status could be the run's own. Gives the
// run's process id, or 0 with *error set.
pid_t start_run(int *error) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return 0;
  }
  pid_t pid = fork();
  if (pid == -1) {
    *error = errno;
    close(report[0]);
    close(report[1]);
    return 0;
  }
  if (pid == 0) {
    // What a supervise gives its service: the dispositions and the mask fanrelay was started
    // with, SIGCHLD at its default.
    restore_signals();
    signal(SIGCHLD, SIG_DFL);
    execl("./run", "./run", static_cast<char *>(nullptr));
    int e = errno;
    ssize_t r = write(report[1], &e, sizeof e);
    (void)r;
    _exit(111);
  }
  close(report[1]);
  int e = 0;
  ssize_t n;
  do {
    n = read(report[0], &e, sizeof e);
  } while (n == -1 && errno == EINTR);
  close(report[0]);
  if (n != static_cast<ssize_t>(sizeof e)) return pid;
  while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
  *error = e;
  return 0;
}

// The stop: TERM, then CONT (it may be stopped), to the running logger, a wait for it, and
// exit 0. fanrelay bounds the wait, and ends the whole group itself when it takes too long.
[[noreturn]] void stop_run(pid_t run) {
  if (run != 0) {
    kill(run, SIGTERM);
    kill(run, SIGCONT);
    while (waitpid(run, nullptr, 0) == -1 && errno == EINTR) {
    }
  }
  _exit(0);
}

// The child's life: ./run started, and started again when it ends, at once when it lasted a
// second or more, else a second after its start; until a TERM. Before each start the
// directory and its run are looked at again, as fanrelay looked at them before it started
// this child: a run refused because another user may change it is a run that failed.
[[noreturn]] void supervise_directory(const char *name) {
  if (chdir(name) != 0) {
    err_name_path("Unable to start ", name, "run", errno);
    _exit(111);
  }
  pid_t run = 0;
  double last_start = 0;
  moment reported = {};
  bool started = false;
  for (;;) {
    if (run == 0) {
      if (!pause_until(started ? last_start + RESTART_SECONDS : 0)) stop_run(0);
      started = true;
      last_start = now_seconds();
      if (const char *refusal = logger_refusal(".")) {
        if (once_every(&reported, RUN_REPORT_SECONDS, last_start)) err_name(refusal, name);
        continue;
      }
      int error = 0;
      run = start_run(&error);
      if (run == 0 && once_every(&reported, RUN_REPORT_SECONDS, last_start)) {
        err_name_path("Unable to start ", name, "run", error);
      }
      continue;
    }
    int sig = sigwaitinfo(&waited, nullptr);
    if (sig == SIGTERM) stop_run(run);
    if (sig == SIGCHLD && waitpid(run, nullptr, WNOHANG) == run) run = 0;
  }
}

}  // namespace

// Notes where fanrelay's argument strings lie, for the child's name: one run of bytes, as the
// kernel lays them out at exec; anything else is left alone.
void keep_arguments(int argc, char **argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  char *end = argv[0];
  for (int i = 0; i < argc; i++) {
    if (argv[i] != end) return;
    end += strlen(argv[i]) + 1;
  }
  arguments_start = argv[0];
  arguments_size = static_cast<size_t>(end - argv[0]);
}

// Whether another supervisor holds name's lock: the flock on supervise/lock that daemontools,
// runit and the built-in supervisor take is tried, and released at once when it is had.
bool lock_held(const char *name) {
  char path[NAME_ARG_SIZE + 32];
  if (!join_path(path, sizeof path, name, "supervise/lock")) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// Makes name's supervise/ (mode 0700) and supervise/lock (0600) and locks it for the
// built-in supervisor. Gives the lock's descriptor (close-on-exec), or -1 when the directory
// is held by another supervisor or the lock cannot be made, which is said when say is set.
int lock_directory(const char *name, bool say) {
  char path[NAME_ARG_SIZE + 32];
  if (!join_path(path, sizeof path, name, "supervise")) return -1;
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    if (say) err_name_path("Unable to create ", name, "supervise", errno);
    return -1;
  }
  if (!join_path(path, sizeof path, name, "supervise/lock")) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd == -1) {
    if (say) err_name_path("Unable to lock ", name, "supervise/lock", errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (!say) return -1;
    if (error == EWOULDBLOCK) {
      err_name("Logger directory held by another supervisor: ", name);
    } else {
      err_name_path("Unable to lock ", name, "supervise/lock", error);
    }
    return -1;
  }
  note_descriptor(fd);
  return fd;
}

// Forks the built-in supervisor of the logger directory name, with read_end as its logger's
// standard input and lock held; its process id, or 0 when the fork failed. Every signal is
// held across the fork, and stays held in the child until it has put its own in place.
pid_t spawn_builtin(const char *name, int read_end, int lock) {
  pid_t parent = getpid();
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  pid_t pid = fork();
  if (pid != 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid == -1) return 0;  // reported by the caller
    setpgid(pid, pid);        // also in the child: whichever runs first
    return pid;
  }
  // A group of its own, and death with fanrelay, as the suites' supervisors get (loggers.cpp
  // says why): its logger then reads what its pipe holds and sees the end of its input.
  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
  rename_child();
  restore_dispositions();
  // Its exits are its own to collect; a standard error that has gone must not end it.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  sigset_t mask = before;
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGCHLD);
  if (dup2(read_end, 0) == -1) _exit(111);
  close(read_end);
  close_own_descriptors(lock);
  // Raised until fanrelay's descriptors are closed, some of which may lie above the limit
  // fanrelay was started with; then that limit, for it and its ./run.
  restore_descriptor_limit();
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  supervise_directory(name);
}

// The built-in supervisor's stop: TERM to it alone, not its group, so that its logger gets
// one TERM, from it; CONT in case it was stopped.
stop_outcome stop_builtin(pid_t pid) {
  if (kill(pid, SIGTERM) != 0) {
    err(suite_text(suite_text_id::stop_failed));
    return stop_outcome::failed;
  }
  kill(pid, SIGCONT);
  return stop_outcome::reached;
}
