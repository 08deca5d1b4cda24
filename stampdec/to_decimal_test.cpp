#include "stampdec/to_decimal.h"

#include <gtest/gtest.h>

#include <string>

#include "label/label.h"

TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; b++) {
    char c = static_cast<char>(b);
    int32_t want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = b - 'a' + 10;
    if (b >= 'A' && b <= 'F') want = b - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), want) << "byte " << b;
  }
}

// A piece must hold all 25 bytes of the label before its newline or end; otherwise the
// conversion would read past the piece.
TEST(ParseLabel, ShortPieces) {
  const std::string label = "@400000004b2d05e0075bcd15";
  size_t rest = 99;
  for (size_t n = 9; n < LABEL_LENGTH; n++) {
    std::string piece = label.substr(0, n);
    EXPECT_FALSE(parse_label(piece.data(), piece.size(), &rest)) << piece;
    piece += '\n';
    EXPECT_FALSE(parse_label(piece.data(), piece.size(), &rest)) << piece;
  }
  EXPECT_TRUE(parse_label(label.data(), label.size(), &rest));
  EXPECT_EQ(rest, LABEL_LENGTH);
  EXPECT_EQ(line_stamp.sec, 1261241824u);
  EXPECT_EQ(line_stamp.nsec, 123456789u);
}
