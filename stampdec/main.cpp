// stampdec: replaces a TAI64N label at the start of each line by decimal seconds.nanoseconds.
#include "label/label.h"
#include "stampdec/to_decimal.h"

int main() {
  return filter_lines("stampdec", parse_label, format_decimal);
}
