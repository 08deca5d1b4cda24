// penwell filename: appends standard input to the file for as long as the program runs.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "penwell/penwell.h"

const char *file_path;
volatile int file_fd = -1;
char in_buf[BLOCK_SIZE];
volatile sig_atomic_t hup_count = 0;

// Reads and appends block by block. The end of input does not end the program: it looks
// again once a second, which costs next to nothing and picks up a FIFO's next writer or a
// growing file; signals still act at once.
[[noreturn]] static void append_loop() {
  for (;;) {
    ssize_t n = read(0, in_buf, BLOCK_SIZE);
    if (n > 0) {
      write_all(n);
    } else {
      sleep(1);
    }
  }
}

// A daemon may start us with descriptor 0, 1 or 2 closed; the output file would then take
// its number, and warnings written to descriptor 2 would land in the file. Each closed one
// is opened on /dev/null first; a system without /dev/null leaves nothing sound to do.
static void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) _exit(1);
  }
}

int main(int argc, char **argv) {
  open_standard_descriptors();
  if (argc < 2) die("usage: penwell filename\n");
  file_path = argv[1];
  install_handlers();
  open_file();
  append_loop();
}
