// Shared by the programs that open files or pipes: penwell, twinfeed and fanrelay.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// A daemon may start a program with descriptor 0, 1 or 2 closed; the first file or pipe it
// opens would then take that number, and input, output or warnings would meet it there. Each
// closed one is opened on /dev/null first; a system without /dev/null leaves nothing sound to
// do.
inline void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) _exit(1);
  }
}
