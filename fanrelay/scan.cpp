// The directory scan: brings outputs into line with the subdirectories of the working
// directory. It is the only place that creates, drops and frees records.
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "fanrelay/basics.h"
#include "fanrelay/loggers.h"
#include "fanrelay/lossy.h"
#include "fanrelay/processes.h"
#include "fanrelay/ring.h"
#include "fanrelay/scan.h"
#include "fanrelay/stop.h"
#include "fanrelay/suite.h"

// A logger directory: not hidden, not a name that the suite's supervisor makes for itself
// ("supervise"), and a directory (after following symbolic links). Fills *dir when it is one.
static bool logger_directory(const char *name, directory_id *dir) {
  if (name[0] == '.' || suite_ignores(name)) return false;
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *dir = directory_of(st);
  return true;
}

// Unlinks *link's record, names what its gaps lost, closes its pipes and frees it.
static void drop_at(output **link) {
  output *o = *link;
  *link = o->link;
  name_gaps_at_drop(o);
  release_drain(o);
  forget_pipe(o);
  free_output(o);
}

// Drops the first record whose supervisor is pid; tells whether there was one.
static bool drop_output_by_pid(pid_t pid) {
  for (output **link = &outputs; *link != nullptr; link = &(*link)->link) {
    if ((*link)->logger_pid == pid) {
      drop_at(link);
      return true;
    }
  }
  return false;
}

// Collects every child that has exited. Each supervise runs in a process group of its own,
// so any child is looked for, not only those of our group. A supervise that has gone leaves
// its logger behind, which would read on until the record's pipe closes: the group is ended
// while the zombie still holds its number, then collected. The exit of a supervise that
// fanrelay ended itself is no news.
static void reap_children() {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    pid_t pid = info.si_pid;
    bool ours = false;
    for (output *o = outputs; o != nullptr && !ours; o = o->link) ours = o->logger_pid == pid;
    if (ours) end_logger_groups(pid);
    if (waitpid(pid, nullptr, WNOHANG) != pid) return;
    if (!drop_output_by_pid(pid) && !ended_by_us(pid)) err("Caught exit of unknown process");
  }
}

void scan_loggers() {
  DIR *dir = opendir(".");
  if (dir == nullptr) {
    // The loggers stay as they were; but a supervise that has exited is collected all the
    // same, and a group that was sent TERM at a drop still gets its KILL in time.
    err("Unable to read directory");
    reap_children();
    check_ended_groups(RESCAN_SECONDS);
    recompute_tail();
    skip_lossy();
    choose_zero_copy(usable_processors());
    return;
  }
  note_descriptor(dirfd(dir));
  // A working directory that has been removed can still be read, and is empty: every logger
  // goes, and the input is dropped from then on. Said once, since it cannot come back.
  static bool gone_reported;
  struct stat st;
  if (!gone_reported && fstat(dirfd(dir), &st) == 0 && st.st_nlink == 0) {
    err("Working directory is gone; input is dropped");
    gone_reported = true;
  }
  for (output *o = outputs; o != nullptr; o = o->link) o->seen = 0;
  forget_closed_pipes();

  while (dirent *entry = readdir(dir)) {
    directory_id id;
    if (!logger_directory(entry->d_name, &id)) continue;
    output *o = outputs;
    while (o != nullptr && !same_directory(o->dir, id)) o = o->link;
    if (o == nullptr) {
      o = new_output(entry->d_name, id);
      if (o == nullptr) {
        err_name("Out of memory for reader ", entry->d_name);
        continue;
      }
      start_logger(o);
    } else if (o->logger_pid == 0 && o->pipe_fd == -1) {
      // Its start failed at an earlier scan: a passing shortage must not cost this logger
      // the rest of the stream. A late start begins where a new logger would.
      restart_output(o);
      start_logger(o);
    }
    o->seen = 1;
    note_lossy(o);
  }
  closedir(dir);

  reap_children();
  // A logger whose directory has gone is ended: it would never see the end of its input.
  for (output **link = &outputs; *link != nullptr;) {
    if ((*link)->seen) {
      link = &(*link)->link;
    } else {
      if ((*link)->logger_pid != 0) {
        end_logger_groups((*link)->logger_pid);
        expect_exit((*link)->logger_pid);
      }
      drop_at(link);
    }
  }
  check_ended_groups(RESCAN_SECONDS);
  recompute_tail();
  skip_lossy();
  // The loggers with a pipe, and the processors fanrelay may run on, may have changed.
  choose_zero_copy(usable_processors());
}
