// Preloaded into a program under test: every realloc(3) to more than SHORT_REALLOC_BYTES
// bytes fails, as when memory is short, so that the paths for lists that cannot grow are
// taken. The program's children get neither the library nor the setting.
#include <dlfcn.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

size_t limit = SIZE_MAX;

using realloc_call = void *(*)(void *, size_t);

// Reads the limit once, and keeps it from the children.
__attribute__((constructor)) void read_limit() {
  const char *value = getenv("SHORT_REALLOC_BYTES");
  if (value != nullptr) limit = strtoul(value, nullptr, 10);
  unsetenv("SHORT_REALLOC_BYTES");
  unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" void *realloc(void *old, size_t size) {
  static realloc_call next_realloc = reinterpret_cast<realloc_call>(dlsym(RTLD_NEXT, "realloc"));
  if (size > limit) {
    errno = ENOMEM;
    return nullptr;
  }
  return next_realloc(old, size);
}
