// Label to decimal.
#include "stampdec/to_decimal.h"

#include <cstring>

#include "label/label.h"

int32_t hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Eight digits OR-ed into one 32-bit field, the first shifted left by 28. A byte that is not
// a hexadecimal digit is worth -1 and sets every bit from its own place up to bit 31, so
// "12x45678" reads as fff45678.
uint32_t hex_field(const char *p) {
  uint32_t field = 0;
  for (int i = 0; i < 8; i++) {
    field |= static_cast<uint32_t>(hex_digit_value(p[i])) << (28 - 4 * i);
  }
  return field;
}

}  // namespace

void put_decimal(char *out, uint64_t value, int width) {
  for (int i = width - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool parse_label(const char *piece, size_t len, size_t *rest) {
  size_t text = len > 0 && piece[len - 1] == '\n' ? len - 1 : len;
  if (text < LABEL_LENGTH) return false;
  if (memcmp(piece, LABEL_PREFIX, LABEL_PREFIX_LENGTH) != 0) return false;
  line_stamp.sec = hex_field(piece + 9);
  line_stamp.nsec = hex_field(piece + 17);
  *rest = LABEL_LENGTH;
  return true;
}

size_t format_decimal(char *out) {
  put_decimal(out, line_stamp.sec, 10);
  out[10] = '.';
  put_decimal(out + 11, line_stamp.nsec, 9);
  return DECIMAL_LENGTH;
}
