// The time value and the two text forms that stampdec and decstamp convert between.
#pragma once

#include <cstddef>
#include <cstdint>

// The time value of the line in hand: seconds since 1970 TAI (the TAI64 seconds less 2^62)
// and nanoseconds within that second.
struct stamp {
  uint64_t sec;
  uint64_t nsec;
};

// "@40000000", then eight hexadecimal digits of seconds and eight of nanoseconds.
constexpr size_t LABEL_LENGTH = 25;
constexpr char LABEL_PREFIX[] = "@40000000";
constexpr size_t LABEL_PREFIX_LENGTH = sizeof LABEL_PREFIX - 1;

// Ten decimal digits of seconds, ".", nine decimal digits of nanoseconds.
constexpr size_t DECIMAL_LENGTH = 20;

// The longest prefix text a format step may write: stampdec's date and time in UTC,
// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", is 30 bytes. The line loop sets this much room aside
// for every piece.
constexpr size_t PREFIX_MAX = 30;

// A piece of input is at most this many bytes less one: a line with its newline, or a
// stretch of a longer line. Only the piece that begins a line is converted; the later pieces
// of a longer line pass unchanged.
constexpr size_t LINE_BUFFER_SIZE = 4096;
constexpr size_t PIECE_MAX = LINE_BUFFER_SIZE - 1;

// The stamp of the piece in hand, shared by a filter's parse and format steps.
extern stamp line_stamp;

// A parse step looks at one piece (len bytes, newline included when it has one). It returns
// false when the piece carries no time value; otherwise it fills line_stamp, sets *rest to
// the offset at which the rest of the piece begins and returns true.
using parse_step = bool (*)(const char *piece, size_t len, size_t *rest);

// A format step writes the prefix text for line_stamp at out and returns its length, at most
// PREFIX_MAX bytes.
using format_step = size_t (*)(char *out);

// Length of the next piece among the avail bytes at p: up to and including the first
// newline, but no more than PIECE_MAX bytes. Returns 0 when the bytes hold no complete piece
// yet and more input may follow (at_end false); at the end of input whatever is left is the
// last piece.
size_t piece_length(const char *p, size_t avail, bool at_end);

// Converts standard input to standard output piece by piece until the input ends: the parse
// and format steps see only the piece that begins each line. Returns
// the exit status: 0, or 1 after one line on standard error when a read or a write failed.
int filter_lines(const char *prog, parse_step parse, format_step format);
