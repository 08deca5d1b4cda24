// Paths another user may change. fanrelay usually runs as root, and what it starts runs as
// root: every subdirectory's ./run. A served directory that another user may write lets that
// user make a logger directory of their own in it; a logger directory, or a run, that they
// may change lets them choose what root runs. So fanrelay refuses to start a logger from any
// of those, as logrotate refuses to rotate in such a directory and sshd's StrictModes refuse
// such a home. Only the paths named are looked at, not every directory up to /: the tree
// above the served directory is the operator's.
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "fanrelay/another.h"
#include "fanrelay/basics.h"
#include "fanrelay/suite.h"

namespace {

// How often a served directory that has become another's is said while it stays so.
constexpr double SAY_SECONDS = 60;

const char *served_name = ".";  // the served directory as given
moment served_said = {};

// Whether path is another's; a path that cannot be looked at is not (a logger with no
// finish, or no run, is started as before, and its supervisor meets what is missing).
bool path_is_anothers(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && is_anothers(st);
}

// Whether the served directory, the working directory, is another's.
bool served_is_anothers() { return path_is_anothers("."); }

}  // namespace

// A path is another's when its owner is neither root nor us, or others may write it, or its
// group may and that group is neither root's nor ours. Only the mode bits count, not ACLs:
// stat gives no more.
bool anothers_for(const struct stat &st, uid_t uid, gid_t gid) {
  if (st.st_uid != 0 && st.st_uid != uid) return true;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != gid;
}

bool is_anothers(const struct stat &st) { return anothers_for(st, geteuid(), getegid()); }

bool served_directory_trusted_at_start(const char *given) {
  if (given != nullptr) served_name = given;
  if (!served_is_anothers()) return true;
  err_arg("Another user may change the directory ", served_name);
  return false;
}

bool served_directory_trusted() {
  if (!served_is_anothers()) return true;
  if (once_every(&served_said, SAY_SECONDS, now_seconds())) {
    err_arg("Another user may change the directory ", served_name);
  }
  return false;
}

const char *logger_refusal(const char *dir) {
  if (path_is_anothers(dir)) {
    return "Not starting a logger whose directory another user may change: ";
  }
  char path[PATH_MAX];
  if (join_path(path, sizeof path, dir, "run") && path_is_anothers(path)) {
    return "Not starting a logger whose run another user may change: ";
  }
  if (suite_runs_finish() && join_path(path, sizeof path, dir, "finish") &&
      path_is_anothers(path)) {
    return "Not starting a logger whose finish another user may change: ";
  }
  return nullptr;
}
