// penwell filename: appends standard input to the file for as long as the program runs.
#include <csignal>
#include <unistd.h>

#include "common/standard_descriptors.h"
#include "common/usage.h"
#include "penwell/penwell.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: penwell filename\n"
    "Appends standard input to filename for as long as it runs; a failing open\n"
    "or write is reported and tried again every 60 seconds. A failing sync or\n"
    "close is reported once and not tried again (after a failed sync, a later\n"
    "one that succeeds proves nothing), so that signals always act at once.\n"
    "While input comes it follows the name: at most once a second, before it\n"
    "writes a block, it looks where filename leads; when that is another file\n"
    "or none (moved, removed, rotated), it opens filename anew, then syncs and\n"
    "closes the old file. Should that open fail, it warns once and writes on to\n"
    "the old file until a later look's open works. A FIFO, a terminal or a\n"
    "device is not followed. In a directory that another user may change (its\n"
    "owner neither root nor penwell's user, or writable by others or by a group\n"
    "not theirs), a link, a FIFO or a file with another link under the name is\n"
    "refused, as a failed open.\n"
    "  filename           the file, created with mode 0666 less the umask\n"
    "                     (./--help for a file named --help)\n"
    "  SIGHUP             sync and close the file, then open it again by its name,\n"
    "                     at once, with no wait for the next look\n"
    "  SIGINT, SIGTERM    sync and close the file, then exit 0\n"
    "  --help, --version  as the only argument: this text, or the version\n";

const char *file_path;
volatile int file_fd = -1;
char in_buf[BLOCK_SIZE];
volatile sig_atomic_t hup_count = 0;

// Reads and appends block by block, each after a look at where the file's name leads. The
// end of input does not end the program: it looks again once a second, which costs next to
// nothing and picks up a FIFO's next writer or a growing file; signals still act at once.
[[noreturn]] static void append_loop() {
  for (;;) {
    ssize_t n = read(0, in_buf, BLOCK_SIZE);
    if (n > 0) {
      follow_name();
      write_all(n);
    } else {
      sleep(1);
    }
  }
}

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "penwell", USAGE);
  open_standard_descriptors();
  if (argc < 2) die("usage: penwell filename\n");
  file_path = argv[1];
  note_file_directory();
  install_handlers();
  open_file();
  append_loop();
}
