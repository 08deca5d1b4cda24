// stampdec: replaces a TAI64N label at the start of each line by decimal seconds.nanoseconds.
#include "common/usage.h"
#include "label/label.h"
#include "stampdec/to_decimal.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: stampdec\n"
    "Replaces the TAI64N label (@40000000 and 16 hexadecimal digits) at the start\n"
    "of each line of standard input by decimal seconds.nanoseconds; other lines,\n"
    "and the rest of each line, pass unchanged. No signal is caught.\n"
    "  arguments          ignored\n"
    "  --help, --version  as the only argument: this text, or the version\n";

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "stampdec", USAGE);
  return filter_lines("stampdec", parse_label, format_decimal);
}
