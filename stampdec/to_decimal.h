// stampdec's parse and format steps: a leading label becomes decimal seconds.nanoseconds.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
int32_t hex_digit_value(char c);

// Accepts a piece that begins with LABEL_PREFIX and holds the whole 25-byte label before its
// newline or end; the rest of the piece follows the label.
bool parse_label(const char *piece, size_t len, size_t *rest);

// Writes value into width places from the right, zero-padded; only the last width digits of
// a larger value are kept.
void put_decimal(char *out, uint64_t value, int width);

// Writes the DECIMAL_LENGTH characters of the decimal form of line_stamp.
size_t format_decimal(char *out);
