// Paths another user may change. A root penwell often writes into a directory that a service's
// own user owns; there that user could put a link, a FIFO or a hard link under the file's name
// and have penwell append to a file of root's. So the open in such a directory is guarded
// (file.cpp), and the look at the name does not follow a link (follow.cpp). Everything here is
// async-signal-safe: on_hup opens the file from inside the handler.
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "penwell/penwell.h"

// The directory that holds the file, taken from file_path once at start; too_long when it
// does not fit, which no open of file_path could reach either.
static char directory[PATH_MAX];
static bool too_long = false;

// A path is another's when its owner is neither root nor our effective user, or others may
// write it, or its group may and that group is neither root's nor our effective group: the
// rule of logrotate's "insecure permissions". Only the mode bits count, not ACLs.
bool is_anothers(const struct stat &st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return true;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != getegid();
}

// Everything before the last "/" of file_path ("/" when that is nothing), or "." when there
// is no "/".
void note_file_directory() {
  const char *slash = strrchr(file_path, '/');
  if (slash == nullptr) {
    strcpy(directory, ".");
    return;
  }
  size_t length = slash == file_path ? 1 : static_cast<size_t>(slash - file_path);
  if (length >= sizeof directory) {
    too_long = true;
    return;
  }
  memcpy(directory, file_path, length);
  directory[length] = '\0';
}

// Looked at afresh at each open and each look at the name, since a directory can change
// hands while penwell runs. A directory that cannot be looked at counts as another's: the
// guarded open then fails just as the plain one would (the directory is missing, or not one).
bool file_directory_is_anothers() {
  struct stat st;
  if (too_long || stat(directory, &st) != 0) return true;
  return is_anothers(st);
}
