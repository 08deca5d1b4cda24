// decstamp: puts a TAI64N label made from the leading decimal time in front of each line.
#include "common/usage.h"
#include "decstamp/to_label.h"
#include "label/label.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: decstamp\n"
    "Puts a TAI64N label in front of each line of standard input, made from the\n"
    "decimal seconds[.fraction] at its start, which it replaces (zeros when there\n"
    "are none); the rest of each line passes unchanged. No signal is caught.\n"
    "  arguments          ignored\n"
    "  --help, --version  as the only argument: this text, or the version\n";

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "decstamp", USAGE);
  return filter_lines("decstamp", parse_decimal, format_label);
}
