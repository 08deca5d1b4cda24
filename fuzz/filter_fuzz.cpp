// Fuzz target for the line loop and the conversions of stampdec and decstamp.
//
// An input is four control bytes and then a stream. The stream is cut into pieces with
// piece_length; each piece goes, in an allocation of exactly its size (so that AddressSanitizer
// sees a parse read one byte too far), through both parse steps and all four format steps,
// which are held to the label and decimal forms of man/stampdec.1 and man/decstamp.1 and, for
// stampdec --local and --utc, to the date and time that localtime_r and gmtime_r give for the
// label's seconds less 10 (in a zone of half-hour offsets with daylight saving time). Then the
// whole stream goes through filter_lines once with each program's steps (three times for
// stampdec, once per form), and the output must be the conversions of the pieces that begin
// lines, with every later piece of a line unchanged, in order, whatever the sizes of the reads
// and writes. Last, stampdec's output goes through
// decstamp's model: every line that begins with a label of hexadecimal digits and nanoseconds
// below 10^9, and has no digit right after it, must come back with that label in lower case,
// however long the line.
//
// The control bytes choose those sizes. read(2) and write(2) are wrapped at link time
// (-Wl,--wrap): while filter_lines runs, descriptor 0 is the stream, handed over in reads of
// the chosen sizes, and descriptor 1 a buffer that takes writes of the chosen sizes; either may
// also fail with EINTR. Every other call goes to the system.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "decstamp/to_label.h"
#include "label/label.h"
#include "stampdec/to_decimal.h"
#include "stampdec/to_time.h"

extern "C" ssize_t __real_read(int fd, void *buf, size_t count);
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("filter_fuzz: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  va_end(args);
  abort();
}

// How the stream is handed over: reads (or writes) of at most `most` bytes, of random sizes
// from 1 to `most` when `vary` is set, and an EINTR before one call in four when `interrupt`
// is set. One control byte: its low three bits pick `most`, bit 3 `vary`, bit 4 `interrupt`.
struct sizes {
  size_t most;
  bool vary;
  bool interrupt;
};

sizes decode_sizes(uint8_t control) {
  static const size_t MOST[8] = {SIZE_MAX, 1, 2, 3, LABEL_LENGTH, PIECE_MAX, PIECE_MAX + 1, 5000};
  return {MOST[control & 7], (control & 8) != 0, (control & 16) != 0};
}

uint32_t rng_state;

uint32_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

size_t next_size(const sizes &s) {
  if (!s.vary || s.most == SIZE_MAX) return s.most;
  return 1 + next_random() % s.most;
}

bool next_interrupt(const sizes &s) { return s.interrupt && next_random() % 4 == 0; }

// The run of filter_lines in hand: its input, what it has written, and what it must have
// written once it asks for more input.
struct run {
  bool active;
  const char *in;
  size_t in_size;
  size_t in_pos;
  sizes reads;
  sizes writes;
  std::string out;
  const std::string *want;                // the whole expected output
  const std::vector<size_t> *piece_end;   // for each piece: where it ends in the stream,
  const std::vector<size_t> *want_end;    // and where its conversion ends in *want
  size_t pieces_in;                       // pieces known to have arrived complete
} current;

// Pieces that end with a newline or are PIECE_MAX long are complete as soon as their bytes
// have arrived; the last piece of a stream without a final newline only at the end of input.
// Before it reads again, filter_lines must have written out every complete piece it has.
void check_nothing_held_back() {
  const std::vector<size_t> &ends = *current.piece_end;
  size_t &i = current.pieces_in;
  while (i < ends.size() && ends[i] <= current.in_pos &&
         (current.in[ends[i] - 1] == '\n' || ends[i] - (i == 0 ? 0 : ends[i - 1]) == PIECE_MAX)) {
    i++;
  }
  size_t done = i == 0 ? 0 : (*current.want_end)[i - 1];
  if (current.out.size() < done) {
    fail("after %zu bytes of input only %zu of %zu bytes of output were written", current.in_pos,
         current.out.size(), done);
  }
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t count) {
  if (!current.active || fd != 0) return __real_read(fd, buf, count);
  check_nothing_held_back();
  if (next_interrupt(current.reads)) {
    errno = EINTR;
    return -1;
  }
  size_t n = current.in_size - current.in_pos;
  size_t most = next_size(current.reads);
  if (n > most) n = most;
  if (n > count) n = count;
  memcpy(buf, current.in + current.in_pos, n);
  current.in_pos += n;
  return static_cast<ssize_t>(n);
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
  if (!current.active || fd != 1) return __real_write(fd, buf, count);
  if (next_interrupt(current.writes)) {
    errno = EINTR;
    return -1;
  }
  size_t n = next_size(current.writes);
  if (n > count) n = count;
  size_t at = current.out.size();
  if (current.want->compare(at, n, static_cast<const char *>(buf), n) != 0) {
    fail("output differs from the pieces' conversions within bytes %zu to %zu", at, at + n);
  }
  current.out.append(static_cast<const char *>(buf), n);
  return static_cast<ssize_t>(n);
}

namespace {

int hex_value(char c) {
  const char *digits = "0123456789abcdef0123456789ABCDEF";
  const char *at = c == '\0' ? nullptr : strchr(digits, c);
  return at == nullptr ? -1 : static_cast<int>(at - digits) % 16;
}

// The field that eight label digits stand for: the hexadecimal value with a zero for every
// byte that is not a hexadecimal digit, and every bit set from the place of the rightmost such
// byte up to bit 31 (man/stampdec.1).
uint32_t label_field(const char *digits, bool *all_hex) {
  uint32_t value = 0;
  uint32_t filled = 0;
  for (int i = 0; i < 8; i++) {
    int v = hex_value(digits[i]);
    value = (value << 4) | static_cast<uint32_t>(v < 0 ? 0 : v);
    if (v < 0) {
      filled = ~0u << (28 - 4 * i);
      *all_hex = false;
    }
  }
  return value | filled;
}

// Reads the decimal digits at p[*i] on into 32 bits: the low 32 bits of the number, which is
// all that reaches a label.
uint32_t decimal_low_bits(const char *p, size_t len, size_t *i) {
  uint32_t value = 0;
  for (; *i < len && p[*i] >= '0' && p[*i] <= '9'; ++*i) value = value * 10 + (p[*i] - '0');
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A copy of n bytes in an allocation of exactly that size.
char *exact_copy(const char *p, size_t n) {
  char *copy = static_cast<char *>(malloc(n == 0 ? 1 : n));
  if (copy == nullptr) fail("out of memory");
  memcpy(copy, p, n);
  return copy;
}

// decstamp's steps on one piece: the rest begins after the leading digits, an optional "."
// and its digits; the label is the low 32 bits of both numbers in lower-case hexadecimal.
// Appends what the piece becomes to out.
void check_decstamp(const char *piece, size_t len, std::string &out) {
  size_t i = 0;
  uint32_t sec = decimal_low_bits(piece, len, &i);
  uint32_t nsec = 0;
  if (i < len && piece[i] == '.') {
    i++;
    nsec = decimal_low_bits(piece, len, &i);
  }
  size_t rest = SIZE_MAX;
  if (!parse_decimal(piece, len, &rest)) fail("parse_decimal found no time value");
  if (rest != i) fail("parse_decimal: the rest begins at %zu, not %zu", rest, i);

  char label[LABEL_LENGTH + 1];
  if (format_label(label) != LABEL_LENGTH) fail("format_label: wrong length");
  label[LABEL_LENGTH] = '\0';
  char want[LABEL_LENGTH + 1];
  snprintf(want, sizeof want, "%s%08x%08x", LABEL_PREFIX, sec, nsec);
  if (memcmp(label, want, LABEL_LENGTH) != 0) fail("label %s, want %s", label, want);
  out.append(label, LABEL_LENGTH).append(piece + rest, len - rest);
}

// stampdec's steps on one piece; for a label with hexadecimal digits and nanoseconds below
// 10^9 also the way back through decstamp, which must give the label in lower case. Appends
// what the piece becomes to out.
void check_stampdec(const char *piece, size_t len, std::string &out) {
  size_t text = piece[len - 1] == '\n' ? len - 1 : len;
  bool labelled = text >= LABEL_LENGTH && memcmp(piece, LABEL_PREFIX, LABEL_PREFIX_LENGTH) == 0;
  size_t rest = SIZE_MAX;
  bool found = parse_label(piece, len, &rest);
  if (found != labelled) fail("parse_label %s a piece it should %s", found ? "took" : "left",
                              labelled ? "take" : "leave");
  if (!found) {
    out.append(piece, len);
    return;
  }
  if (rest != LABEL_LENGTH) fail("parse_label: the rest begins at %zu", rest);

  bool all_hex = true;
  uint32_t sec = label_field(piece + LABEL_PREFIX_LENGTH, &all_hex);
  uint32_t nsec = label_field(piece + LABEL_PREFIX_LENGTH + 8, &all_hex);
  if (line_stamp.sec != sec || line_stamp.nsec != nsec) {
    fail("parse_label: %llu.%llu, want %u.%u", static_cast<unsigned long long>(line_stamp.sec),
         static_cast<unsigned long long>(line_stamp.nsec), sec, nsec);
  }
  char decimal[DECIMAL_LENGTH + 1];
  if (format_decimal(decimal) != DECIMAL_LENGTH) fail("format_decimal: wrong length");
  decimal[DECIMAL_LENGTH] = '\0';
  char want[DECIMAL_LENGTH + 1];
  snprintf(want, sizeof want, "%010u.%09u", sec, nsec % 1000000000);
  if (memcmp(decimal, want, DECIMAL_LENGTH) != 0) fail("decimal %s, want %s", decimal, want);
  size_t line_at = out.size();
  out.append(decimal, DECIMAL_LENGTH).append(piece + rest, len - rest);
  size_t line_len = out.size() - line_at;

  if (all_hex && nsec < 1000000000) {
    // The decimal form is read whole, and digits right after it join the nanoseconds.
    size_t digits_after = 0;
    while (rest + digits_after < len && is_digit(piece[rest + digits_after])) digits_after++;
    char *copy = exact_copy(out.data() + line_at, line_len);
    size_t back_rest = SIZE_MAX;
    parse_decimal(copy, line_len, &back_rest);
    free(copy);
    if (back_rest != DECIMAL_LENGTH + digits_after) {
      fail("decimal form %s read up to %zu", want, back_rest);
    }
    char back[LABEL_LENGTH];
    format_label(back);
    if (digits_after == 0) {
      for (size_t i = 0; i < LABEL_LENGTH; i++) {
        char c = piece[i];
        char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
        if (back[i] != lower) {
          fail("label %.25s came back as %.25s", piece, back);
        }
      }
    }
  }
}

// stampdec --local's and --utc's format steps on one piece, held to what localtime_r and
// gmtime_r give; each writes into an allocation of exactly its length. Appends what the piece
// becomes in each form to local and utc.
void check_times(const char *piece, size_t len, std::string &local, std::string &utc) {
  size_t rest = SIZE_MAX;
  if (!parse_label(piece, len, &rest)) {
    local.append(piece, len);
    utc.append(piece, len);
    return;
  }
  time_t t = static_cast<time_t>(static_cast<int64_t>(line_stamp.sec) - 10);
  unsigned nsec = static_cast<unsigned>(line_stamp.nsec % 1000000000);
  for (int is_local = 0; is_local <= 1; is_local++) {
    tm f;
    if ((is_local ? localtime_r(&t, &f) : gmtime_r(&t, &f)) == nullptr) {
      fail("no date and time for %lld", static_cast<long long>(t));
    }
    char want[64];
    snprintf(want, sizeof want, "%04d-%02d-%02d%c%02d:%02d:%02d.%09u%s", f.tm_year + 1900,
             f.tm_mon + 1, f.tm_mday, is_local ? ' ' : 'T', f.tm_hour, f.tm_min, f.tm_sec, nsec,
             is_local ? "" : "Z");
    size_t want_len = is_local ? LOCAL_LENGTH : UTC_LENGTH;
    char *got = static_cast<char *>(malloc(want_len));
    if (got == nullptr) fail("out of memory");
    size_t n = is_local ? format_local(got) : format_utc(got);
    if (n != want_len || memcmp(got, want, want_len) != 0) {
      fail("%s: %.*s, want %s", is_local ? "format_local" : "format_utc", static_cast<int>(n),
           got, want);
    }
    (is_local ? local : utc).append(got, n).append(piece + rest, len - rest);
    free(got);
  }
}

// True when a line of the stream (len bytes, without its newline) is one that stampdec and then
// decstamp must give back: a label of 16 hexadecimal digits with nanoseconds below 10^9 at
// its start, and no decimal digit right after it (the decimal form has no end mark, so such a
// digit would join the nanoseconds).
bool comes_back(const char *line, size_t len) {
  if (len < LABEL_LENGTH || memcmp(line, LABEL_PREFIX, LABEL_PREFIX_LENGTH) != 0) return false;
  bool all_hex = true;
  label_field(line + LABEL_PREFIX_LENGTH, &all_hex);
  uint32_t nsec = label_field(line + LABEL_PREFIX_LENGTH + 8, &all_hex);
  return all_hex && nsec < 1000000000 && !(len > LABEL_LENGTH && is_digit(line[LABEL_LENGTH]));
}

// Puts stampdec's output (to_decimal) through decstamp's model, piece by piece with only the
// piece that begins a line converted, and holds every line that must come back to the line
// that went in, its label in lower case. Every other line keeps at least its newline.
void check_round_trip(const char *in, size_t in_size, const std::string &to_decimal) {
  static std::string back;
  static std::string scratch;
  back.clear();
  const char *d = to_decimal.data();
  for (size_t pos = 0; pos < to_decimal.size();) {
    size_t len = piece_length(d + pos, to_decimal.size() - pos, true);
    if (pos == 0 || d[pos - 1] == '\n') {
      char *piece = exact_copy(d + pos, len);
      check_decstamp(piece, len, back);
      free(piece);
    } else {
      back.append(d + pos, len);
    }
    pos += len;
  }
  size_t in_at = 0;
  size_t back_at = 0;
  for (size_t line = 1; in_at < in_size; line++) {
    const char *nl = static_cast<const char *>(memchr(in + in_at, '\n', in_size - in_at));
    size_t in_len = nl == nullptr ? in_size - in_at : static_cast<size_t>(nl - (in + in_at));
    size_t back_end = back.find('\n', back_at);
    if ((back_end == std::string::npos) != (nl == nullptr)) {
      fail("round trip: line %zu %s its newline", line, nl == nullptr ? "gained" : "lost");
    }
    size_t back_len = back_end == std::string::npos ? back.size() - back_at : back_end - back_at;
    if (comes_back(in + in_at, in_len)) {
      scratch.assign(in + in_at, in_len);
      for (size_t i = LABEL_PREFIX_LENGTH; i < LABEL_LENGTH; i++) {
        if (scratch[i] >= 'A' && scratch[i] <= 'F') scratch[i] = static_cast<char>(scratch[i] + 32);
      }
      if (back.compare(back_at, back_len, scratch) != 0) {
        fail("round trip: line %zu of %zu bytes came back as %zu bytes, or different", line,
             in_len, back_len);
      }
    }
    in_at += in_len + 1;
    back_at += back_len + 1;
  }
  if (back_at < back.size()) fail("round trip: output after the last line");
}

// Runs filter_lines over the stream with one program's steps and compares its output.
void check_filter_lines(const char *prog, parse_step parse, format_step format, const char *in,
                        size_t in_size, const sizes &reads, const sizes &writes, uint32_t seed,
                        const std::string &want, const std::vector<size_t> &piece_end,
                        const std::vector<size_t> &want_end) {
  current.in = in;
  current.in_size = in_size;
  current.in_pos = 0;
  current.reads = reads;
  current.writes = writes;
  current.out.clear();
  current.want = &want;
  current.piece_end = &piece_end;
  current.want_end = &want_end;
  current.pieces_in = 0;
  rng_state = seed;
  current.active = true;
  int status = filter_lines(prog, parse, format);
  current.active = false;
  if (status != 0) fail("%s: filter_lines failed", prog);
  if (current.out != want) {
    fail("%s: %zu bytes of output, want %zu; they differ", prog, current.out.size(), want.size());
  }
}

}  // namespace

// The zone of stampdec --local: Lord Howe Island's rule, offsets of a half hour and a daylight
// saving time of a half hour, given as a POSIX rule so that no zone data is needed.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("TZ", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1);
  read_time_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t control[4] = {0, 0, 0, 0};
  size_t skip = size < 4 ? size : 4;
  memcpy(control, data, skip);
  const char *in = reinterpret_cast<const char *>(data + skip);
  size_t in_size = size - skip;
  sizes reads = decode_sizes(control[0]);
  sizes writes = decode_sizes(control[1]);
  uint32_t seed = (static_cast<uint32_t>(control[2]) << 8 | control[3]) + 1;

  // The pieces, as filter_lines sees them once the whole stream is in. (Kept from one input
  // to the next, so that their storage is allocated only once.)
  static std::vector<size_t> piece_end;
  static std::vector<size_t> decimal_end;
  static std::vector<size_t> label_end;
  static std::vector<size_t> local_end;
  static std::vector<size_t> utc_end;
  static std::string to_decimal;
  static std::string to_label;
  static std::string to_local;
  static std::string to_utc;
  static std::string scratch;
  piece_end.clear();
  decimal_end.clear();
  label_end.clear();
  local_end.clear();
  utc_end.clear();
  to_decimal.clear();
  to_label.clear();
  to_local.clear();
  to_utc.clear();
  rng_state = seed;
  for (size_t pos = 0; pos < in_size;) {
    size_t len = piece_length(in + pos, in_size - pos, true);
    if (len == 0 || len > PIECE_MAX) fail("a piece of %zu bytes at %zu", len, pos);
    if (pos + len > in_size) fail("a piece runs past the end of input");
    const void *newline = memchr(in + pos, '\n', len);
    if (newline != nullptr && newline != in + pos + len - 1) fail("a newline inside a piece");
    bool complete = newline != nullptr || len == PIECE_MAX;
    if (!complete && pos + len != in_size) fail("a piece cut early at %zu", pos);

    // The same piece while its bytes are still arriving: not before it is complete, and then
    // whole, however many bytes stand behind it.
    size_t avail = next_random() % (in_size - pos + 1);
    char *arriving = exact_copy(in + pos, avail);
    size_t early = piece_length(arriving, avail, false);
    free(arriving);
    size_t want_early = complete && avail >= len ? len : 0;
    if (early != want_early) {
      fail("with %zu bytes to hand the piece at %zu is %zu bytes, want %zu", avail, pos, early,
           want_early);
    }

    // Both programs' steps are checked on every piece; only the piece that begins a line is
    // converted, and the later pieces of a long line pass unchanged.
    bool starts_line = pos == 0 || in[pos - 1] == '\n';
    char *piece = exact_copy(in + pos, len);
    check_stampdec(piece, len, starts_line ? to_decimal : scratch);
    check_times(piece, len, starts_line ? to_local : scratch, starts_line ? to_utc : scratch);
    check_decstamp(piece, len, starts_line ? to_label : scratch);
    free(piece);
    if (!starts_line) {
      to_decimal.append(in + pos, len);
      to_local.append(in + pos, len);
      to_utc.append(in + pos, len);
      to_label.append(in + pos, len);
    }
    pos += len;
    piece_end.push_back(pos);
    decimal_end.push_back(to_decimal.size());
    local_end.push_back(to_local.size());
    utc_end.push_back(to_utc.size());
    label_end.push_back(to_label.size());
  }

  check_filter_lines("stampdec", parse_label, format_decimal, in, in_size, reads, writes, seed,
                     to_decimal, piece_end, decimal_end);
  check_filter_lines("stampdec --local", parse_label, format_local, in, in_size, reads, writes,
                     seed, to_local, piece_end, local_end);
  check_filter_lines("stampdec --utc", parse_label, format_utc, in, in_size, reads, writes, seed,
                     to_utc, piece_end, utc_end);
  check_filter_lines("decstamp", parse_decimal, format_label, in, in_size, reads, writes, seed,
                     to_label, piece_end, label_end);
  check_round_trip(in, in_size, to_decimal);
  return 0;
}
