#include <gtest/gtest.h>

#include <string>

#include "label/label.h"

// Where one piece ends: at a newline, after PIECE_MAX bytes, or (at the end of input) at the
// last byte; an incomplete piece waits for more input.
TEST(PieceLength, Table) {
  struct Case {
    std::string bytes;
    bool at_end;
    size_t want;
  } cases[] = {
      {"abc\ndef\n", false, 4},
      {"\n", false, 1},
      {"abc", false, 0},              // no newline yet: wait for more
      {"abc", true, 3},               // last line without a newline
      {"", true, 0},                  // nothing left
      {std::string(4095, 'x') + "\n", false, 4095},  // the newline becomes a piece of its own
      {std::string(4094, 'x') + "\n", false, 4095},
      {std::string(5000, 'x') + "\n", false, 4095},
      {std::string(4094, 'x'), false, 0},
      {std::string("a\0b\n", 4), false, 4},  // a NUL byte does not end a piece
  };
  for (const Case &c : cases) {
    EXPECT_EQ(piece_length(c.bytes.data(), c.bytes.size(), c.at_end), c.want)
        << c.bytes.size() << " bytes, at_end " << c.at_end;
  }
}
