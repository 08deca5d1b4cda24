// The stop of every logger at the end: the suite's stop command ("svc -dx <name>" under
// daemontools) for each, newest first, then one wait for all of them together, so that the
// stop takes about as long as the slowest logger, not the sum of all. A logger that cannot be
// reached or will not stop in time is ended directly.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/fanrelay.h"

namespace {

// How long after svc -dx a supervise that svc did not reach is asked again: the toolkit's
// supervise does not listen for the first moments after it has started.
constexpr double STOP_RETRY_SECONDS = 1;
// How long a supervise may take to exit once svc has first been run: its logger may first
// have to pass on what it holds (one that forwards over the network, say).
constexpr double STOP_SECONDS = 3 * RESCAN_SECONDS;
// How long a process group that was sent TERM at the very end may take before it gets KILL.
constexpr double END_GRACE_SECONDS = 1;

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
      size_t length = strnlen(entry->d_name, NAME_MAX);
      memcpy(buf, entry->d_name, length);
      buf[length] = '\0';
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

// One logger on its way out: the name its stop command was given, its supervisor, the groups
// of its own that the supervisor gave the logger (under s6), how the last request went and
// when it was first and last made.
struct stopping {
  char buf[NAME_MAX + 1];
  const char *name;
  pid_t pid;
  pid_t services[SERVICE_GROUPS_MAX];
  size_t service_count;
  stop_outcome asked;
  double first_request;
  double next_request;
  bool done;
};

// Asks one logger to stop. Tells whether there is a supervise left to wait for. The stop
// command goes only to a supervisor that fanrelay started and that still runs: where there is
// none, the directory may be held by another supervisor, which is not ours to stop.
bool request_stop(const output *o, stopping *s) {
  s->pid = o->logger_pid;
  s->done = true;
  if (s->pid == 0) return false;
  // The built-in supervisor is reached by its pid, wherever its directory has gone.
  s->name = suite_builtin() ? o->name : current_name(o, s->buf);
  if (s->name == nullptr) {
    err_arg("Cannot reach directory, ending reader ", o->name);
    end_logger_groups(s->pid);
    return false;
  }
  s->first_request = now_seconds();
  s->next_request = s->first_request + STOP_RETRY_SECONDS;
  s->done = false;
  // Already gone (killed): it is only collected, with what it left behind.
  if (has_exited(s->pid) == 1) {
    s->service_count = 0;
    s->asked = stop_outcome::reached;
    return true;
  }
  // Under s6 the logger runs in a group of its own, which can be found only while its
  // supervisor lives: found now, it is ended with whatever the supervisor leaves behind.
  s->service_count = service_groups(s->pid, s->services, SERVICE_GROUPS_MAX);
  s->asked = suite_builtin() ? stop_builtin(s->pid) : run_svc(s->name);
  if (s->asked == stop_outcome::failed) {
    // Nobody else will stop it: a logger killed -9 at the end would keep its group running.
    end_logger_groups(s->pid);
    s->done = true;
    return false;
  }
  return true;
}

// One look at a logger that has been asked to stop: collects its supervise once it has
// exited, ends it at its deadline, and asks again one that svc did not reach (one that was
// reached is not asked again, since each request sends its logger another TERM). Tells
// whether it is still to be waited for.
bool follow_stop(stopping *s) {
  int exited = has_exited(s->pid);
  if (exited == -1) {
    err(suite_text(suite_text_id::wait_supervisor));
    return false;
  }
  if (exited == 1) {
    end_logger_groups(s->pid);  // whatever it left behind
    for (size_t i = 0; i < s->service_count; i++) end_one_group(s->services[i]);
    int status;
    if (!wait_child(s->pid, &status)) {
      err(suite_text(suite_text_id::wait_supervisor));
      return false;
    }
    exited_cleanly(status, suite_text(suite_text_id::supervisor_crashed),
                   suite_text(suite_text_id::supervisor_failed));
    return false;
  }
  double now = now_seconds();
  if (now - s->first_request >= STOP_SECONDS) {
    err_arg(suite_text(suite_text_id::supervisor_stuck), s->name);
    end_logger_groups(s->pid);
    return false;
  }
  if (s->asked == stop_outcome::unreached && now >= s->next_request) {
    s->asked = run_svc(s->name);
    s->next_request = now_seconds() + STOP_RETRY_SECONDS;
    if (s->asked == stop_outcome::failed) {
      end_logger_groups(s->pid);
      return false;
    }
  }
  return true;
}

// Collects children (dropped loggers' supervise) and ends the groups sent TERM at the stop:
// each has END_GRACE_SECONDS from its TERM, then gets KILL.
void finish_ended_groups() {
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    check_ended_groups(END_GRACE_SECONDS);
    if (ended_groups_left() == 0) return;
    pause_briefly();
  }
}

}  // namespace

// svc -d stops a logger with TERM, and a logger may drop what is still in its pipe when it
// stops. So before the stops, every logger that is still reading is given the time to read
// its pipe empty, all at once: the wait ends when no pipe holds anything, or when none has
// been read from for RESCAN_SECONDS. A lossy logger whose last gap is still unmarked (its pipe
// could not take the marker) is not waited for: it holds back nothing, the stop included.
void wait_loggers_drained() {
  long last_total = -1;
  double last_change = now_seconds();
  for (;;) {
    long total = 0;
    for (output *o = outputs; o != nullptr; o = o->link) {
      int held = 0;
      if (o->pipe_fd == -1 || o->logger_pid == 0 || (o->lossy && o->gap_open)) continue;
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

// Every logger is asked first, newest first, and then all are waited for together, each
// bounded by STOP_SECONDS from its first request. Without memory for the list, each logger
// is stopped in turn, as one list of one.
void stop_all_loggers() {
  size_t count = 0;
  for (output *o = outputs; o != nullptr; o = o->link) count++;
  static stopping one;
  stopping *all = count > 1 ? static_cast<stopping *>(calloc(count, sizeof *all)) : nullptr;
  if (all == nullptr) {
    for (output *o = outputs; o != nullptr; o = o->link) {
      long pause_ms = 1;
      if (!request_stop(o, &one)) continue;
      while (follow_stop(&one)) pause_growing(&pause_ms);
    }
  } else {
    size_t waiting = 0;
    size_t i = 0;
    for (output *o = outputs; o != nullptr; o = o->link, i++) {
      if (request_stop(o, &all[i])) waiting++;
    }
    long pause_ms = 1;
    while (waiting > 0) {
      for (i = 0; i < count; i++) {
        if (all[i].done) continue;
        if (!follow_stop(&all[i])) {
          all[i].done = true;
          waiting--;
        }
      }
      if (waiting > 0) pause_growing(&pause_ms);
    }
    free(all);
  }
  finish_ended_groups();
}
