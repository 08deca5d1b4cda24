// Preloaded into a program under test: while the file named by FAILING_OPENDIR_WHILE exists,
// every opendir(3) fails with EACCES, as for a directory that cannot be read (the tests run
// as root, who can read any). The program's children get neither the library nor the setting.
#include <dlfcn.h>
#include <dirent.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

char flag[4096];

using opendir_call = DIR *(*)(const char *);

// Reads the setting once, and keeps it from the children.
__attribute__((constructor)) void read_setting() {
  const char *value = getenv("FAILING_OPENDIR_WHILE");
  if (value != nullptr && strlen(value) < sizeof flag) strcpy(flag, value);
  unsetenv("FAILING_OPENDIR_WHILE");
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" DIR *opendir(const char *name) {
  static opendir_call next_opendir = reinterpret_cast<opendir_call>(dlsym(RTLD_NEXT, "opendir"));
  int saved = errno;
  if (flag[0] != '\0' && access(flag, F_OK) == 0) {
    errno = EACCES;
    return nullptr;
  }
  errno = saved;
  return next_opendir(name);
}
