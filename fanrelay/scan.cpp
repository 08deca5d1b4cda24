// The directory scan: brings outputs into line with the subdirectories of the working
// directory. It is the only place that creates, drops and frees records.
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "fanrelay/fanrelay.h"

// A logger directory: not hidden, not named exactly "supervise", and a directory (after
// following symbolic links). Fills *inode when it is one.
static bool logger_directory(const char *name, uint64_t *inode) {
  if (name[0] == '.' || strcmp(name, "supervise") == 0) return false;
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *inode = st.st_ino;
  return true;
}

// Unlinks *link's record, closes its pipe and frees it. Its logger goes on running.
static void drop_at(output **link) {
  output *o = *link;
  *link = o->link;
  free_output(o);
}

bool drop_output_by_pid(pid_t pid) {
  for (output **link = &outputs; *link != nullptr; link = &(*link)->link) {
    if ((*link)->logger_pid == pid) {
      drop_at(link);
      return true;
    }
  }
  return false;
}

void reap_children() {
  pid_t pid;
  while ((pid = waitpid(0, nullptr, WNOHANG)) > 0) {
    if (!drop_output_by_pid(pid)) err("Caught exit of unknown process");
  }
}

void scan_loggers() {
  DIR *dir = opendir(".");
  if (dir == nullptr) {
    err("Unable to read directory");
    recompute_tail();
    return;
  }
  for (output *o = outputs; o != nullptr; o = o->link) o->seen = 0;

  while (dirent *entry = readdir(dir)) {
    uint64_t inode;
    if (!logger_directory(entry->d_name, &inode)) continue;
    output *o = outputs;
    while (o != nullptr && o->inode != inode) o = o->link;
    if (o == nullptr) {
      o = new_output(entry->d_name, inode);
      if (o == nullptr) continue;
      start_logger(o);
    }
    o->seen = 1;
  }
  closedir(dir);

  reap_children();
  for (output **link = &outputs; *link != nullptr;) {
    if ((*link)->seen) {
      link = &(*link)->link;
    } else {
      drop_at(link);
    }
  }
  recompute_tail();
}
