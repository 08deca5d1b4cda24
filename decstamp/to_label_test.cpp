#include "decstamp/to_label.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "label/label.h"
#include "stampdec/to_decimal.h"

// Any label with hexadecimal digits and nanoseconds below 10^9 survives label -> decimal ->
// label, coming back in lower case.
TEST(RoundTrip, GeneratedLabels) {
  std::mt19937_64 rng(20261216);
  for (int n = 0; n < 200000; n++) {
    char label[LABEL_LENGTH + 1];
    uint32_t nsec = static_cast<uint32_t>(rng() % 1000000000);
    std::snprintf(label, sizeof label, "@40000000%08x%08x", static_cast<uint32_t>(rng()), nsec);
    for (int i = 9; i < 17; i++) {  // mix the cases of the seconds' digits
      if (std::isalpha(static_cast<unsigned char>(label[i])) && rng() % 2) {
        label[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[i])));
      }
    }
    std::string piece = std::string(label) + " text\n";
    size_t rest = 0;
    ASSERT_TRUE(parse_label(piece.data(), piece.size(), &rest));
    char decimal[DECIMAL_LENGTH];
    ASSERT_EQ(format_decimal(decimal), DECIMAL_LENGTH);
    std::string line = std::string(decimal, DECIMAL_LENGTH) + piece.substr(rest);

    ASSERT_TRUE(parse_decimal(line.data(), line.size(), &rest));
    char back[LABEL_LENGTH];
    ASSERT_EQ(format_label(back), LABEL_LENGTH);
    std::string want = label;
    for (char &c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(std::string(back, LABEL_LENGTH) + line.substr(rest), want + " text\n");
  }
}

// The parse stops at the end of the piece, never at a NUL byte or beyond.
TEST(ParseDecimal, StopsAtPieceEnd) {
  const char bytes[] = "12345";
  size_t rest = 0;
  ASSERT_TRUE(parse_decimal(bytes, 3, &rest));
  EXPECT_EQ(rest, 3u);
  EXPECT_EQ(line_stamp.sec, 123u);
}
