// The stop of every logger at the end: the suite's stop command ("svc -dx <name>" under
// daemontools) for each, newest first and several at a time, then one wait for all of them
// together, so that the stop takes about as long as the slowest logger, not the sum of all.
// Every wait is bounded: a stop command that does not finish in time is killed, and a logger
// that cannot be reached or will not stop in time is ended directly.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fanrelay/basics.h"
#include "fanrelay/builtin.h"
#include "fanrelay/lossy.h"
#include "fanrelay/processes.h"
#include "fanrelay/ring.h"
#include "fanrelay/stop.h"
#include "fanrelay/suite.h"

namespace {

// How long after svc -dx a supervise that svc did not reach is asked again: the toolkit's
// supervise does not listen for the first moments after it has started.
constexpr double STOP_RETRY_SECONDS = 1;
// How long a supervise may take to exit once svc has first been run: its logger may first
// have to pass on what it holds (one that forwards over the network, say).
constexpr double STOP_SECONDS = 3 * RESCAN_SECONDS;
// How long a process group that was sent TERM at the very end may take before it gets KILL.
constexpr double END_GRACE_SECONDS = 1;
// How long a stop command may run: one still running then is killed, with whatever it
// started, and counts as failed.
constexpr double STOP_COMMAND_SECONDS = RESCAN_SECONDS;
// How many stop commands run at once: stop commands that hang cost their deadline once for
// each STOP_COMMANDS_MAX loggers, not once for each logger.
constexpr size_t STOP_COMMANDS_MAX = 16;

// Whether st is o's directory.
bool is_directory_of(const struct stat &st, const output *o) {
  return S_ISDIR(st.st_mode) && same_directory(directory_of(st), o->dir);
}

// The entry of the working directory that leads to o's directory now: its name (as of the
// last scan) while that still does, else any entry with its device and inode (the directory
// was renamed since). Null when there is none: the directory has gone. When the working
// directory cannot be read, its name is all there is to try.
const char *current_name(const output *o, char (&buf)[NAME_MAX + 1]) {
  struct stat st;
  if (stat(o->name, &st) == 0 && is_directory_of(st, o)) return o->name;
  DIR *dir = opendir(".");
  if (dir == nullptr) return o->name;
  const char *found = nullptr;
  while (dirent *entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (stat(entry->d_name, &st) == 0 && is_directory_of(st, o)) {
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

// One logger on its way out: the name its stop command is given, its supervisor, the groups
// of its own that the supervisor gave the logger (under s6), how the last request went and
// when the first was made and the next is due, and where its stop stands.
struct stopping {
  char buf[NAME_MAX + 1];
  const char *name;
  pid_t pid;
  pid_t services[SERVICE_GROUPS_MAX];
  size_t service_count;
  stop_outcome asked;
  double first_request;  // 0 until its first stop command has started
  double next_request;
  bool wants_command;    // a stop command is due, to be started once one may run
  bool asking;           // its stop command runs now
  bool done;
};

// A stop command that runs: for whom, its process (the leader of a process group of its own),
// the read end of the pipe that carries its standard output and error (-1 once that has ended,
// or when there is no pipe), its deadline, and the beginning of what it wrote, as far as its
// judgement needs it.
struct stop_command {
  stopping *owner;
  pid_t pid;
  int fd;
  bool watched;
  double deadline;
  char captured[64];
  size_t length;
};
stop_command commands[STOP_COMMANDS_MAX];
size_t command_count;

// Passes on what a stop command has written so far to our standard error, and keeps its
// beginning. Tells whether its output has ended (or cannot be read); reads at most reads
// times, so that a writer that never pauses cannot keep the stop here.
bool pass_on_output(stop_command *c, int reads) {
  char buf[512];
  while (reads-- > 0) {
    ssize_t n = read(c->fd, buf, sizeof buf);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    size_t keep = sizeof c->captured - c->length;
    if (keep > static_cast<size_t>(n)) keep = static_cast<size_t>(n);
    memcpy(c->captured + c->length, buf, keep);
    c->length += keep;
    ssize_t w = write(2, buf, static_cast<size_t>(n));
    (void)w;
  }
  return false;
}

// Reads no more of what a stop command writes.
void close_output(stop_command *c) {
  if (c->fd == -1) return;
  close(c->fd);
  c->fd = -1;
}

// Kills a stop command with everything it started: the children of a script may hold its
// output pipe open, or go on doing what it asked.
void kill_command(const stop_command *c) {
  kill(-c->pid, SIGKILL);
  kill(c->pid, SIGKILL);
}

// The outcome of a logger's stop command: a logger whose stop failed is ended directly, since
// nobody else will stop it (a logger killed -9 at the end would keep its group running);
// one that was not reached is asked again STOP_RETRY_SECONDS later.
void command_done(stopping *s, stop_outcome outcome) {
  s->asking = false;
  s->asked = outcome;
  s->next_request = now_seconds() + STOP_RETRY_SECONDS;
  if (outcome == stop_outcome::failed) {
    end_logger_groups(s->pid);
    s->done = true;
  }
}

// Starts the suite's stop command for s ("svc -dx name") in a process group of its own. Its
// standard output and error both come through a pipe of ours, to be judged (sv prints on its
// standard output, which carries only fanrelay's data) and passed on to our standard error.
// Without that pipe, both go straight to our standard error, and the judgement is made
// without them. False when it could not be started (reported).
bool start_command(stopping *s) {
  int warnings[2];
  bool watched = pipe2(warnings, O_CLOEXEC) == 0;
  if (watched) {
    note_descriptor(warnings[0]);
    note_descriptor(warnings[1]);
  }
  pid_t pid = fork_child();
  if (pid == -1) {
    err(suite_text(suite_text_id::fork_stop));
    if (watched) {
      close(warnings[0]);
      close(warnings[1]);
    }
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (watched && dup2(warnings[1], 2) == -1) _exit(111);
    if (dup2(2, 1) == -1) _exit(111);
    exec_stop_command(s->name);
    err(suite_text(suite_text_id::exec_stop));
    _exit(1);
  }
  setpgid(pid, pid);  // also in the child: whichever runs first
  stop_command *c = &commands[command_count++];
  c->owner = s;
  c->pid = pid;
  c->fd = -1;
  c->watched = watched;
  c->deadline = now_seconds() + STOP_COMMAND_SECONDS;
  c->length = 0;
  if (watched) {
    close(warnings[1]);
    c->fd = warnings[0];
    set_nonblocking(c->fd);
  }
  return true;
}

// One look at a running stop command: passes on what it writes, judges it once it has exited,
// and kills it at its deadline (it then counts as failed). Tells whether it is over.
bool follow_command(stop_command *c, double now) {
  if (c->fd != -1 && pass_on_output(c, 16)) close_output(c);
  int status;
  pid_t got = waitpid(c->pid, &status, WNOHANG | WUNTRACED);
  if (got == c->pid) {
    // Stopped, it counts as crashed, and must not stay behind.
    if (WIFSTOPPED(status)) kill_command(c);
    // Whatever it wrote before it exited is in the pipe now; what it left running may write
    // on, and is not waited for.
    if (c->fd != -1) pass_on_output(c, 64);
    close_output(c);
    stop_outcome outcome = judge_stop(status, c->watched ? c->captured : nullptr, c->length);
    if (outcome == stop_outcome::failed) {
      err(suite_text(WIFEXITED(status) ? suite_text_id::stop_failed : suite_text_id::stop_crashed));
    }
    command_done(c->owner, outcome);
    return true;
  }
  if (got == -1 && errno != EINTR) {
    err(suite_text(suite_text_id::wait_stop));
    kill_command(c);
    close_output(c);
    command_done(c->owner, stop_outcome::failed);
    return true;
  }
  if (now >= c->deadline) {
    kill_command(c);
    close_output(c);
    err_name(suite_text(suite_text_id::stop_stuck), c->owner->name);
    command_done(c->owner, stop_outcome::failed);
    return true;
  }
  return false;
}

// Waits up to ms milliseconds, less when a stop command's deadline comes sooner, and wakes
// when a stop command writes or ends its output.
void wait_for_commands(long ms) {
  pollfd fds[STOP_COMMANDS_MAX];
  nfds_t n = 0;
  double now = now_seconds();
  double until = now + static_cast<double>(ms) / 1000;
  for (size_t i = 0; i < command_count; i++) {
    if (commands[i].fd != -1) fds[n++] = {commands[i].fd, POLLIN, 0};
    if (commands[i].deadline < until) until = commands[i].deadline;
  }
  int timeout = until <= now ? 0 : static_cast<int>((until - now) * 1000) + 1;
  poll(fds, n, timeout);  // a signal only ends it early
}

// Prepares the stop of one logger. Its stop command is due only when fanrelay started its
// supervisor and that still runs: where there is none, the directory may be held by another
// supervisor, which is not ours to stop.
void prepare_stop(const output *o, stopping *s) {
  s->pid = o->logger_pid;
  s->service_count = 0;
  s->first_request = 0;
  s->wants_command = false;
  s->asking = false;
  s->done = true;
  if (s->pid == 0) return;
  // The built-in supervisor is reached by its pid, wherever its directory has gone.
  s->name = suite_builtin() ? o->name : current_name(o, s->buf);
  if (s->name == nullptr) {
    err_name("Cannot reach directory, ending reader ", o->name);
    end_logger_groups(s->pid);
    return;
  }
  s->done = false;
  // Already gone (killed): it is only collected, with what it left behind.
  if (has_exited(s->pid) == 1) {
    s->asked = stop_outcome::reached;
    s->first_request = now_seconds();
    return;
  }
  // Under s6 the logger runs in a group of its own, which can be found only while its
  // supervisor lives: found now, it is ended with whatever the supervisor leaves behind.
  s->service_count = service_groups(s->pid, s->services, SERVICE_GROUPS_MAX);
  s->wants_command = true;
}

// One look at a logger whose stop command has run: collects its supervise once it has
// exited, ends it at its deadline, and asks again one that the command did not reach (one
// that was reached is not asked again, since each request sends its logger another TERM).
// Tells whether it is still to be waited for.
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
    err_name(suite_text(suite_text_id::supervisor_stuck), s->name);
    end_logger_groups(s->pid);
    return false;
  }
  if (s->asked == stop_outcome::unreached && now >= s->next_request) s->wants_command = true;
  return true;
}

// Stops a list of loggers together: their stop commands run up to STOP_COMMANDS_MAX at a
// time, in list order, and their supervisors are waited for all at once, each bounded by
// STOP_SECONDS from its first request.
void run_stops(stopping *all, size_t count) {
  long pause_ms = 1;
  for (;;) {
    bool changed = false;
    double now = now_seconds();
    for (size_t i = 0; i < command_count;) {
      if (follow_command(&commands[i], now)) {
        commands[i] = commands[--command_count];
        changed = true;
      } else {
        i++;
      }
    }
    size_t left = 0;
    for (size_t i = 0; i < count; i++) {
      stopping *s = &all[i];
      if (s->done) continue;
      if (!s->asking && s->first_request != 0 && !follow_stop(s)) {
        s->done = true;
        changed = true;
        continue;
      }
      if (s->wants_command && suite_builtin()) {
        // The built-in supervisor is asked by a signal: no command runs.
        s->wants_command = false;
        changed = true;
        if (s->first_request == 0) s->first_request = now_seconds();
        command_done(s, stop_builtin(s->pid));
        if (s->done) continue;
      } else if (s->wants_command && command_count < STOP_COMMANDS_MAX) {
        s->wants_command = false;
        changed = true;
        if (!start_command(s)) {
          command_done(s, stop_outcome::failed);
          continue;
        }
        s->asking = true;
        if (s->first_request == 0) s->first_request = now_seconds();
      }
      left++;
    }
    if (left == 0) return;
    if (changed) pause_ms = 1;
    wait_for_commands(pause_ms);
    if (pause_ms < 32) pause_ms *= 2;
  }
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

void keep_for_drain(output *o, int fd) {
  if (fd == -1) return;
  release_drain(o);
  o->drain = {true, fd};
}

void release_drain(output *o) {
  if (!o->drain.kept) return;
  close(o->drain.fd);
  o->drain = {};
}

// The pipe that the drain watches for o: its own, or the one kept when it was given up.
static int drained_fd(const output *o) {
  if (o->pipe_fd != -1) return o->pipe_fd;
  return o->drain.kept ? o->drain.fd : -1;
}

// What o's pipe holds that the drain waits for: nothing for a logger without a supervisor
// of fanrelay's, or whose supervisor has exited (nobody may read what is left).
static int drain_held(const output *o) {
  int held;
  int fd = drained_fd(o);
  if (fd == -1 || o->logger_pid == 0) return 0;
  if (!pipe_held(fd, &held) || held <= 0) return 0;
  return has_exited(o->logger_pid) == 0 ? held : 0;
}

// svc -d stops a logger with TERM, and a logger may drop what is still in its pipe when it
// stops. So before the stops, every logger that is still reading, also one given up by the
// loop, is given the time to read its pipe empty, all at once: the lossless ones until their
// pipes hold nothing, or none of them has been read from for RESCAN_SECONDS; the lossy ones
// until their pipes hold nothing, or the lossy loggers' budget is spent. A lossy logger that
// reads slowly thus neither holds back the stop past its budget nor stretches the wait for
// the lossless ones; what its pipe still holds then is its own to read until it is stopped.
void wait_loggers_drained() {
  long last_held = -1;
  double last_change = now_seconds();
  bool lossless_waited = true;
  bool lossy_waited = true;
  for (;;) {
    double now = now_seconds();
    if (lossy_waited && lossy_budget_over(now)) {
      lossy_waited = false;
      for (output *o = outputs; o != nullptr; o = o->link) {
        if (o->lossy && drain_held(o) > 0) err_name("Giving up on stalled reader ", o->name);
      }
    }
    long held = 0;  // by the lossless loggers' pipes
    bool lossy_held = false;
    for (output *o = outputs; o != nullptr; o = o->link) {
      int in_pipe = drain_held(o);
      if (o->lossy) {
        lossy_held = lossy_held || in_pipe > 0;
      } else {
        held += in_pipe;
      }
    }
    if (held != last_held) {
      last_held = held;
      last_change = now;
    } else if (lossless_waited && held != 0 && now - last_change >= RESCAN_SECONDS) {
      lossless_waited = false;
      // Only those waited for; those given up by the loop have been named already.
      for (output *o = outputs; o != nullptr; o = o->link) {
        if (!o->lossy && o->pipe_fd != -1 && drain_held(o) > 0) {
          err_name("Giving up on stalled reader ", o->name);
        }
      }
    }
    if (!(lossless_waited && held != 0) && !(lossy_waited && lossy_held)) return;
    pause_briefly();
  }
}

// Every logger is asked to stop, newest first, several at a time, and all are waited for
// together. Without memory for the list, each logger is stopped in turn, as one list of one.
void stop_all_loggers() {
  size_t count = 0;
  for (output *o = outputs; o != nullptr; o = o->link) count++;
  static stopping one;
  stopping *all = count > 1 ? static_cast<stopping *>(calloc(count, sizeof *all)) : nullptr;
  if (all == nullptr) {
    for (output *o = outputs; o != nullptr; o = o->link) {
      prepare_stop(o, &one);
      run_stops(&one, 1);
    }
  } else {
    size_t i = 0;
    for (output *o = outputs; o != nullptr; o = o->link) prepare_stop(o, &all[i++]);
    run_stops(all, count);
    free(all);
  }
  finish_ended_groups();
}
