// The line loop shared by stampdec and decstamp.
//
// Input is read in large blocks and every complete piece in a block is converted into a fixed
// output buffer, which goes out in one write before the program reads again. So a piece is
// always converted and written before the program waits for more input, which is what a flush
// after every line would give, at a fraction of the system calls. A piece that is not yet
// complete (no newline, fewer than PIECE_MAX bytes) stays at the front of the input buffer
// until more input or the end of input completes it, so where pieces begin never depends on
// how the input happens to arrive.
//
// Only the piece that begins a line is parsed and given a prefix. A line longer than
// PIECE_MAX bytes still streams through in pieces, but its later pieces are passed on
// unchanged: a label in the middle of a line would corrupt it, and stampdec | decstamp could
// no longer give back the lines it was given.
#include "label/label.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "common/put_stderr.h"
#include "common/write_whole.h"

stamp line_stamp;

namespace {

constexpr size_t IN_SIZE = 128 * 1024;
constexpr size_t OUT_SIZE = 128 * 1024;

char in_buf[IN_SIZE];
char out_buf[OUT_SIZE];
size_t out_len;
// The next piece begins a line: true at the start and after every piece that ends one.
bool at_line_start = true;

const char *prog_name;

// One line on standard error: "<prog>: <what>: <system's error text>".
int fail(const char *what) {
  const char *reason = strerror(errno);
  put_stderr(prog_name);
  put_stderr(": ");
  put_stderr(what);
  put_stderr(": ");
  put_stderr(reason);
  put_stderr("\n");
  return 1;
}

// Writes out the output buffer whole. Returns false (errno set) on a write error.
bool flush_out() {
  if (!write_whole(1, out_buf, out_len)) return false;
  out_len = 0;
  return true;
}

// Converts one piece into the output buffer (a piece that continues a line is copied as it
// is), writing the buffer out first when the piece might not fit. Returns false (errno set)
// when that write failed.
bool convert_piece(const char *piece, size_t len, parse_step parse, format_step format) {
  if (out_len + PREFIX_MAX + len > OUT_SIZE && !flush_out()) return false;
  size_t rest = 0;
  if (at_line_start && parse(piece, len, &rest)) {
    out_len += format(out_buf + out_len);
  }
  at_line_start = piece[len - 1] == '\n';
  memcpy(out_buf + out_len, piece + rest, len - rest);
  out_len += len - rest;
  return true;
}

}  // namespace

size_t piece_length(const char *p, size_t avail, bool at_end) {
  size_t scan = avail < PIECE_MAX ? avail : PIECE_MAX;
  const void *nl = memchr(p, '\n', scan);
  if (nl != nullptr) return static_cast<size_t>(static_cast<const char *>(nl) - p) + 1;
  if (scan == PIECE_MAX || at_end) return scan;
  return 0;
}

int filter_lines(const char *prog, parse_step parse, format_step format) {
  prog_name = prog;
  at_line_start = true;
  size_t have = 0;  // bytes at the front of in_buf: an incomplete piece carried over
  bool at_end = false;
  while (!at_end) {
    ssize_t n = read(0, in_buf + have, IN_SIZE - have);
    if (n == 0) {
      at_end = true;
    } else if (n > 0) {
      have += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(0, POLLIN);
      continue;
    } else if (errno == EINTR) {
      continue;
    } else {
      return fail("error reading standard input");
    }

    size_t pos = 0;
    for (;;) {
      size_t len = piece_length(in_buf + pos, have - pos, at_end);
      if (len == 0) break;
      if (!convert_piece(in_buf + pos, len, parse, format)) {
        return fail("error writing standard output");
      }
      pos += len;
    }
    if (out_len > 0 && !flush_out()) return fail("error writing standard output");
    memmove(in_buf, in_buf + pos, have - pos);
    have -= pos;
  }
  return 0;
}
