// Label to local time or UTC.
//
// A log has many lines to the second and its labels come in order, so each form keeps the
// date and time of the last second it converted and most lines only copy that text and write
// their nanoseconds: localtime(3), whose cost is a search of the zone's transitions, runs once
// per new second rather than once per line. localtime_r is used, after one tzset in
// read_time_zone, so that the zone is read once rather than looked up again on every call
// (glibc's localtime stats /etc/localtime each time when TZ is unset).
#include "stampdec/to_time.h"

#include <cstring>
#include <ctime>

#include "label/label.h"
#include "stampdec/to_decimal.h"

static_assert(LOCAL_LENGTH <= PREFIX_MAX && UTC_LENGTH <= PREFIX_MAX);

namespace {

// "YYYY-MM-DD HH:MM:SS", with 'T' in place of the space in UTC.
constexpr size_t DATE_TIME_LENGTH = 19;

// Stands for "no second converted yet": above the seconds of every label.
constexpr uint64_t NO_SECOND = UINT64_MAX;

// The label seconds that one form converted last, and the date and time it wrote for them.
struct converted_second {
  uint64_t sec;
  char text[DATE_TIME_LENGTH];
};

converted_second local_second = {NO_SECOND, {}};
converted_second utc_second = {NO_SECOND, {}};

// The clock's seconds for a label's seconds. Signed: a label below 10 seconds stands for a
// time in 1969.
int64_t clock_seconds(uint64_t label_sec) {
  return static_cast<int64_t>(label_sec) - LABEL_CLOCK_OFFSET;
}

// Writes the date and time of the broken-down t, with sep between the two.
void put_date_time(char *out, const tm &t, char sep) {
  put_decimal(out, static_cast<uint64_t>(t.tm_year + 1900), 4);
  out[4] = '-';
  put_decimal(out + 5, static_cast<uint64_t>(t.tm_mon + 1), 2);
  out[7] = '-';
  put_decimal(out + 8, static_cast<uint64_t>(t.tm_mday), 2);
  out[10] = sep;
  put_decimal(out + 11, static_cast<uint64_t>(t.tm_hour), 2);
  out[13] = ':';
  put_decimal(out + 14, static_cast<uint64_t>(t.tm_min), 2);
  out[16] = ':';
  put_decimal(out + 17, static_cast<uint64_t>(t.tm_sec), 2);
}

// The UTC date and time of clock seconds s, in the fields that put_date_time reads. The day
// count becomes a date by the Gregorian calendar in eras of 400 years (146097 days), counted
// from a year that begins on 1 March so that the leap day falls at its end.
void utc_fields(int64_t s, tm *t) {
  int64_t days = s / 86400;
  int64_t in_day = s % 86400;
  if (in_day < 0) {
    in_day += 86400;
    days--;
  }
  t->tm_hour = static_cast<int>(in_day / 3600);
  t->tm_min = static_cast<int>(in_day / 60 % 60);
  t->tm_sec = static_cast<int>(in_day % 60);

  int64_t z = days + 719468;  // days since 0000-03-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t of_era = z - era * 146097;  // 0 to 146096
  int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t month_from_march = (5 * of_year + 2) / 153;  // 0 for March to 11 for February
  t->tm_mday = static_cast<int>(of_year - (153 * month_from_march + 2) / 5 + 1);
  t->tm_mon = static_cast<int>(month_from_march < 10 ? month_from_march + 2
                                                     : month_from_march - 10);
  t->tm_year = static_cast<int>(year_of_era + era * 400 + (t->tm_mon <= 1 ? 1 : 0) - 1900);
}

// Writes the date and time kept for second, a "." and the nanoseconds: LOCAL_LENGTH bytes.
void put_time(char *out, const converted_second &second) {
  memcpy(out, second.text, DATE_TIME_LENGTH);
  out[DATE_TIME_LENGTH] = '.';
  put_decimal(out + DATE_TIME_LENGTH + 1, line_stamp.nsec, 9);
}

}  // namespace

void read_time_zone() {
  tzset();
  local_second.sec = NO_SECOND;
}

size_t format_local(char *out) {
  if (line_stamp.sec != local_second.sec) {
    int64_t s = clock_seconds(line_stamp.sec);
    time_t t = static_cast<time_t>(s);
    tm fields;
    if (static_cast<int64_t>(t) != s || localtime_r(&t, &fields) == nullptr) {
      return format_decimal(out);
    }
    put_date_time(local_second.text, fields, ' ');
    local_second.sec = line_stamp.sec;
  }
  put_time(out, local_second);
  return LOCAL_LENGTH;
}

size_t format_utc(char *out) {
  if (line_stamp.sec != utc_second.sec) {
    tm fields;
    utc_fields(clock_seconds(line_stamp.sec), &fields);
    put_date_time(utc_second.text, fields, 'T');
    utc_second.sec = line_stamp.sec;
  }
  put_time(out, utc_second);
  out[LOCAL_LENGTH] = 'Z';
  return UTC_LENGTH;
}
