// The status file that FANRELAY_STATUS names: the counts of the status report, kept current
// on disk, in the report's own lines or, for a name ending in ".prom", as metrics in the
// Prometheus text format for node_exporter's textfile collector.
#pragma once

#include <cstddef>

#include "fanrelay/status.h"

// How often a rewrite that keeps failing is said on standard error.
constexpr double STATUS_FILE_REPORT_SECONDS = 60;

// Takes the file's name from FANRELAY_STATUS's value (null or empty: no file). Called once the
// served directory has been entered: a relative name is taken from there, and the label dir
// of the metrics is that directory.
void choose_status_file(const char *value);
// Rewrites the file from one gathering of the counts, whole and atomically; does nothing when
// there is no file. A failure is said and the program carries on.
void rewrite_status_file(const relay_counts &counts);

// The text of the metrics, in pieces handed to put (the unit tests call it without a file).
void format_metrics(const relay_counts &counts, void (*put)(const char *text, size_t length));
// A label's value as the text format reads it: \\, \" and \n escaped, every other byte as it
// is, and each byte that is not part of a UTF-8 character written as U+FFFD. buf has room for
// three bytes per byte of text. Sets *changed when a byte was replaced.
size_t label_value(const char *text, char *buf, size_t room, bool *changed);
