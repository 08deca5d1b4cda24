#include "stampdec/to_time.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "label/label.h"

namespace {

// Runs a format step on a label's seconds and nanoseconds and returns its text, in a buffer
// of PREFIX_MAX bytes filled beforehand, so that a byte written past the returned length shows.
std::string formatted(size_t (*format)(char *), uint64_t sec, uint64_t nsec) {
  char out[PREFIX_MAX + 8];
  memset(out, '#', sizeof out);
  line_stamp.sec = sec;
  line_stamp.nsec = nsec;
  size_t n = format(out);
  EXPECT_LE(n, PREFIX_MAX);
  for (size_t i = n; i < sizeof out; i++) EXPECT_EQ(out[i], '#') << "byte " << i << " written";
  return std::string(out, n);
}

// What the system's own calls give for a label: localtime_r (local) or gmtime_r in
// "YYYY-MM-DD HH:MM:SS.nnnnnnnnn" (local) or "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" (UTC).
std::string system_says(bool local, uint64_t sec, uint64_t nsec) {
  time_t t = static_cast<time_t>(static_cast<int64_t>(sec) - 10);
  tm f;
  if ((local ? localtime_r(&t, &f) : gmtime_r(&t, &f)) == nullptr) return "localtime failed";
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d.%09u%s", f.tm_year + 1900,
           f.tm_mon + 1, f.tm_mday, local ? ' ' : 'T', f.tm_hour, f.tm_min, f.tm_sec,
           static_cast<unsigned>(nsec % 1000000000), local ? "" : "Z");
  return text;
}

// Sets TZ and has format_local read it.
void use_zone(const char *zone) {
  setenv("TZ", zone, 1);
  read_time_zone();
}

uint32_t rng_state = 2463534242u;

uint32_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

// Label seconds in the order a test feeds them: every one of the range's edges and a few
// tens of thousands more, in runs that stay on one second, step on by one, jump ahead and jump
// back, as logs merged from several sources do. The same sequence every run.
std::vector<uint64_t> label_seconds() {
  std::vector<uint64_t> secs = {0, 1, 9, 10, 11, 0x7fffffff, 0x80000009, 0x8000000a,
                                0xfffffffe, 0xffffffff, 0, 0xffffffff, 10};
  rng_state = 2463534242u;
  uint64_t sec = 0;
  while (secs.size() < 20000) {
    switch (next_random() % 4) {
      case 0: break;                                       // the same second again
      case 1: sec = sec + 1; break;                        // the next one
      case 2: sec = next_random(); break;                  // anywhere
      default: sec = sec - next_random() % 100000; break;  // back a little
    }
    sec &= 0xffffffff;
    secs.push_back(sec);
  }
  return secs;
}

// In UTC, the three seconds around every midnight of the range and the seconds above come out
// as gmtime_r gives them.
TEST(FormatUtc, AgreesWithGmtime) {
  setenv("TZ", "UTC0", 1);
  tzset();
  for (uint64_t day_end = 10 + 86399; day_end < 0xffffffff; day_end += 86400) {
    for (uint64_t sec = day_end - 1; sec <= day_end + 1; sec++) {
      ASSERT_EQ(formatted(format_utc, sec, 7), system_says(false, sec, 7)) << sec;
    }
  }
  for (uint64_t sec : label_seconds()) {
    uint64_t nsec = sec % 1000000000;
    ASSERT_EQ(formatted(format_utc, sec, nsec), system_says(false, sec, nsec)) << sec;
  }
}

// The edges of the range and the calendar's leap years, the expected texts from date -u -d.
TEST(FormatUtc, Table) {
  struct Case {
    uint64_t sec;
    uint64_t nsec;
    const char *want;
  } cases[] = {
      {0x0, 0, "1969-12-31T23:59:50.000000000Z"},  // signed: 0 less 10
      {0x9, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {0xa, 0, "1970-01-01T00:00:00.000000000Z"},
      {0x410d84a, 1, "1972-02-29T12:00:00.000000001Z"},
      {0x386d4389, 0, "1999-12-31T23:59:59.000000000Z"},
      {0x38bc5d89, 0, "2000-02-29T23:59:59.000000000Z"},  // 2000: a leap year
      {0x38bc5d8a, 0, "2000-03-01T00:00:00.000000000Z"},
      {0x80000009, 123456789, "2038-01-19T03:14:07.123456789Z"},
      {0x8000000a, 0, "2038-01-19T03:14:08.000000000Z"},  // past a 32-bit time_t
      {0xf4d41f89, 0, "2100-02-28T23:59:59.000000000Z"},  // 2100: not a leap year
      {0xf4d41f8a, 0, "2100-03-01T00:00:00.000000000Z"},
      {0xffffffff, 0, "2106-02-07T06:28:05.000000000Z"},
      // Nanoseconds of 10^9 and more keep their last nine digits, as in the decimal form.
      {0xa, 1000000000, "1970-01-01T00:00:00.000000000Z"},
      {0xa, 0xffffffff, "1970-01-01T00:00:00.294967295Z"},
  };
  for (const Case &c : cases) EXPECT_EQ(formatted(format_utc, c.sec, c.nsec), c.want) << c.sec;
}

// The zones are POSIX TZ rules, which need no zone files: daylight saving time both ways, on
// the northern and the southern pattern, offsets of a half and three quarters of an hour, a
// half-hour change (Lord Howe Island). The named zones are read where the system has them.
TEST(FormatLocal, AgreesWithLocaltime) {
  const char *rules[] = {
      "UTC0",
      "EST5EDT,M3.2.0,M11.1.0",
      "<+0545>-5:45",
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
      "<-0330>3:30",
  };
  const char *named[] = {
      "America/New_York",  "Europe/London",
      "Asia/Kathmandu",    "Pacific/Chatham",
      "right/Europe/Berlin",  // leap seconds: a 60th second now and then
  };
  std::vector<uint64_t> secs = label_seconds();
  std::vector<const char *> zones(std::begin(rules), std::end(rules));
  const char *dir = getenv("TZDIR") != nullptr ? getenv("TZDIR") : "/usr/share/zoneinfo";
  for (const char *zone : named) {
    struct stat st;
    if (stat((std::string(dir) + "/" + zone).c_str(), &st) == 0) {
      zones.push_back(zone);
    } else {
      printf("skipped %s: no zone data for it in %s\n", zone, dir);
    }
  }
  for (const char *zone : zones) {
    use_zone(zone);
    for (uint64_t sec : secs) {
      uint64_t nsec = sec % 1000000000;
      ASSERT_EQ(formatted(format_local, sec, nsec), system_says(true, sec, nsec))
          << zone << ", label seconds " << sec;
    }
  }
}

// A new zone is read afresh: a second converted in one zone is not reused in the next.
TEST(FormatLocal, ReadsTheZoneAgain) {
  use_zone("UTC0");
  EXPECT_EQ(formatted(format_local, 0xa, 5), "1970-01-01 00:00:00.000000005");
  use_zone("<+0545>-5:45");
  EXPECT_EQ(formatted(format_local, 0xa, 5), "1970-01-01 05:45:00.000000005");
  EXPECT_EQ(formatted(format_local, 0x0, 1000000000), "1970-01-01 05:44:50.000000000");
}

}  // namespace
