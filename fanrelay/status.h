// The status report that SIGUSR1 asks for (status.cpp), and the gathering of its counts, which
// the status file (status_file.cpp) shares.
#pragma once

#include <cstddef>
#include <cstdint>

struct output;

// Where standard input stands: read, its writer gone while its last bytes are still read, or
// read no more.
enum class input_state { open, hung_up, ended };
constexpr int INPUT_STATES = 3;
// "open", "hung-up" and "ended", in the order of input_state.
extern const char *const INPUT_STATE_NAMES[INPUT_STATES];

// What the report and the status file tell of the whole, gathered at one moment (now), and
// of one record at that moment: one gathering serves both, so that they agree.
struct relay_counts {
  uint64_t read;
  size_t loggers;
  uint32_t ring;
  input_state input;
  double now;
};
struct logger_counts {
  const char *name;
  long pid;
  uint64_t taken;
  uint32_t behind;
  uint64_t dropped;
  uint64_t gaps;
  bool lossy;
  long stalled;
};

// Room for any one line of the report: a name quoted takes at most four bytes for each of
// its 255.
constexpr size_t STATUS_LINE_SIZE = 4 * 256 + 256;

relay_counts gather_counts(input_state input);
logger_counts gather_logger(const output *o, double now);
// The first line, then one for each record, newest first, each handed to put whole.
void format_report(const relay_counts &counts, void (*put)(const char *text, size_t length));
// The report on standard error, one write per line.
void report_status(const relay_counts &counts);
