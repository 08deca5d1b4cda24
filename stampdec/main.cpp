// stampdec: replaces a TAI64N label at the start of each line by decimal seconds.nanoseconds,
// or by the local or UTC date and time it stands for.
#include <cstring>

#include "common/usage.h"
#include "label/label.h"
#include "stampdec/to_decimal.h"
#include "stampdec/to_time.h"

// What --help prints: the synopsis, then a line for each argument and signal.
static const char USAGE[] =
    "usage: stampdec [--local | --utc]\n"
    "Replaces the TAI64N label (@40000000 and 16 hexadecimal digits) at the start\n"
    "of each line of standard input by decimal seconds.nanoseconds; other lines,\n"
    "and the rest of each line, pass unchanged. No signal is caught.\n"
    "  --local, -l        as the first argument: the local time in the zone of TZ\n"
    "                     instead, as tai64nlocal writes it:\n"
    "                     YYYY-MM-DD HH:MM:SS.nnnnnnnnn\n"
    "  --utc, -u          as the first argument: the time in UTC instead:\n"
    "                     YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ\n"
    "                     Both take 10 s off the label's seconds, since tai64n,\n"
    "                     multilog t and svlogd count the clock's seconds plus 10;\n"
    "                     s6-log's labels count true TAI and so read 27 s late.\n"
    "  other arguments    ignored\n"
    "  --help, --version  as the only argument: this text, or the version\n";

// The format step that the first argument chooses; any other first argument, or none, keeps
// the decimal form.
static format_step chosen_format(int argc, char **argv) {
  if (argc < 2) return format_decimal;
  if (strcmp(argv[1], "--local") == 0 || strcmp(argv[1], "-l") == 0) {
    read_time_zone();
    return format_local;
  }
  if (strcmp(argv[1], "--utc") == 0 || strcmp(argv[1], "-u") == 0) return format_utc;
  return format_decimal;
}

int main(int argc, char **argv) {
  answer_help_or_version(argc, argv, "stampdec", USAGE);
  return filter_lines("stampdec", parse_label, chosen_format(argc, argv));
}
