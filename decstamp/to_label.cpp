// Decimal to label.
#include "decstamp/to_label.h"

#include <cstdint>
#include <cstring>

#include "label/label.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Reads a run of decimal digits from p[*i] on, wrapping modulo 2^64; only the low 32 bits
// of the value ever reach a label.
uint64_t read_digits(const char *p, size_t len, size_t *i) {
  uint64_t value = 0;
  while (*i < len && p[*i] >= '0' && p[*i] <= '9') {
    value = value * 10 + static_cast<uint64_t>(p[*i] - '0');
    ++*i;
  }
  return value;
}

void put_hex(char *out, uint64_t value) {
  for (int i = 7; i >= 0; i--) {
    out[i] = HEX_DIGITS[value & 0xf];
    value >>= 4;
  }
}

}  // namespace

bool parse_decimal(const char *piece, size_t len, size_t *rest) {
  size_t i = 0;
  line_stamp.sec = read_digits(piece, len, &i);
  line_stamp.nsec = 0;
  if (i < len && piece[i] == '.') {
    i++;
    line_stamp.nsec = read_digits(piece, len, &i);
  }
  *rest = i;
  return true;
}

size_t format_label(char *out) {
  memcpy(out, LABEL_PREFIX, LABEL_PREFIX_LENGTH);
  put_hex(out + 9, line_stamp.sec);
  put_hex(out + 17, line_stamp.nsec);
  return LABEL_LENGTH;
}
