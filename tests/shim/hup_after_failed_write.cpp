// Preloaded into a program under test: right after the first write(2) that fails, raises
// SIGHUP, so that the handler runs after errno was set and before the caller reads it, the
// one moment a signal from outside cannot be aimed at.
#include <dlfcn.h>
#include <csignal>
#include <unistd.h>

using write_call = ssize_t (*)(int, const void *, size_t);

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
  static write_call next_write = reinterpret_cast<write_call>(dlsym(RTLD_NEXT, "write"));
  static bool raised = false;
  ssize_t n = next_write(fd, buf, count);
  if (n == -1 && !raised) {
    raised = true;
    raise(SIGHUP);
  }
  return n;
}
