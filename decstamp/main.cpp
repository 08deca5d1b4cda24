// decstamp: puts a TAI64N label made from the leading decimal time in front of each line.
#include "decstamp/to_label.h"
#include "label/label.h"

int main() {
  return filter_lines("decstamp", parse_decimal, format_label);
}
