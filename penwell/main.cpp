// penwell filename: appends standard input to the file for as long as the program runs.
#include <csignal>
#include <unistd.h>

#include "common/standard_descriptors.h"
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

int main(int argc, char **argv) {
  open_standard_descriptors();
  if (argc < 2) die("usage: penwell filename\n");
  file_path = argv[1];
  install_handlers();
  open_file();
  append_loop();
}
