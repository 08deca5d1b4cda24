// stampdec's other two format steps: a leading label becomes the date and time it stands for,
// in the local zone or in UTC.
#pragma once

#include <cstddef>
#include <cstdint>

// The labels that tai64n, multilog t and svlogd write count the system clock's seconds plus
// 10: TAI as it stood in 1972, with no leap second since. The date and time of a label are
// those of its seconds less this.
constexpr int64_t LABEL_CLOCK_OFFSET = 10;

// "YYYY-MM-DD HH:MM:SS.nnnnnnnnn", as tai64nlocal writes local time.
constexpr size_t LOCAL_LENGTH = 29;
// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", ISO 8601 in UTC.
constexpr size_t UTC_LENGTH = 30;

// Reads the zone that TZ names (the system's own when TZ is unset) and forgets every local
// time worked out before; format_local relies on it having run once.
void read_time_zone();

// Writes the local time of line_stamp, as localtime(3) gives it, with the nanoseconds as
// format_decimal writes them: LOCAL_LENGTH bytes. Where the system cannot represent the time
// (a 32-bit time_t past January 2038) it writes the decimal form instead.
size_t format_local(char *out);

// Writes the time of line_stamp in UTC: UTC_LENGTH bytes.
size_t format_utc(char *out);
