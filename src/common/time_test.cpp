/*
 * Checks the time helpers against fixed texts: how an instant is written, which texts count as RFC
 * 3339, and how they read in several time zones. The zone belongs to the whole process, so each
 * local-time test holds a ScopedTimeZone for its full length. The expected local times depend on
 * the system's time zone database knowing the named zones.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/scoped_time_zone.h"

namespace vantor {
namespace {

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  using namespace std::chrono;
  const sys_days day = 2026y / May / 1;
  // Rounding 250 ms and 999 µs would give .251; the expected .250 shows that the rest is cut off.
  EXPECT_EQ(format_rfc3339_ms(day + 8h + 30min + 250ms + 999us), "2026-05-01T08:30:00.250Z");
}

// The accepted rows include lower-case letters, a space as separator, numeric offsets and second
// 60. The rejected ones include 29 February in a common year, an offset of 24 hours, a dot without
// digits and a trailing space.
TEST(Rfc3339, ValidationTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"2026-05-01T08:30:00.250Z", true},
      {"2026-05-01t08:30:00z", true},
      {"2026-05-01 08:30:00+08:00", true},
      {"2024-02-29T00:00:00-23:59", true},
      {"2016-12-31T23:59:60Z", true},
      {"2026-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-05-01T24:00:00Z", false},
      {"2026-05-01T08:30:00", false},
      {"2026-05-01T08:30:00+24:00", false},
      {"2026-05-01T08:30:00.Z", false},
      {"2026-05-01T08:30Z", false},
      {"26-05-01T08:30:00Z", false},
      {"2026-05-01T08:30:00Z ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_rfc3339_datetime(c.text), c.valid);
  }
}

TEST(LocalTime, FormatsInTheProcessZone) {
  // Remembers the TZ found on entry; its destructor also undoes the switches made in the loop.
  testing::ScopedTimeZone zone("UTC");
  struct Case {
    const char* zone;
    const char* stored;
    const char* shown;
  } cases[] = {
      {"Asia/Shanghai", "2026-12-14T10:54:16.123Z", "2026-12-14 18:54:16"},
      // Past local midnight: the date moves on a day, and across the year's end.
      {"Asia/Shanghai", "2026-12-14T16:00:00.000Z", "2026-12-15 00:00:00"},
      {"Asia/Shanghai", "2026-12-31T23:59:59.999Z", "2027-01-01 07:59:59"},
      {"UTC", "2026-12-14T10:54:16.999Z", "2026-12-14 10:54:16"},
      {"UTC", "2026-12-14T18:54:16+08:00", "2026-12-14 10:54:16"},
      {"America/Los_Angeles", "2026-01-01T03:00:00Z", "2025-12-31 19:00:00"},
      // Central European time: winter +1, summer +2, the hour skipped and the hour repeated.
      {"Europe/Berlin", "2026-01-15T12:00:00.000Z", "2026-01-15 13:00:00"},
      {"Europe/Berlin", "2026-07-15T12:00:00.000Z", "2026-07-15 14:00:00"},
      {"Europe/Berlin", "2026-03-29T00:59:59.000Z", "2026-03-29 01:59:59"},
      {"Europe/Berlin", "2026-03-29T01:00:00.000Z", "2026-03-29 03:00:00"},
      {"Europe/Berlin", "2026-10-25T00:30:00.000Z", "2026-10-25 02:30:00"},
      {"Europe/Berlin", "2026-10-25T01:30:00.000Z", "2026-10-25 02:30:00"},
      {"UTC", "2016-12-31T23:59:60Z", "2016-12-31 23:59:59"},
      // Not a time: shown as stored.
      {"Asia/Shanghai", "", ""},
      {"Asia/Shanghai", "2026-02-29T00:00:00Z", "2026-02-29T00:00:00Z"},
      {"Asia/Shanghai", "yesterday", "yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.stored);
    // Must come before the conversion, which reads the process's current zone.
    testing::ScopedTimeZone::use(c.zone);
    EXPECT_EQ(format_local_datetime(c.stored), c.shown);
  }
}

TEST(LocalTime, ReadingHasTheFields) {
  testing::ScopedTimeZone zone("Asia/Shanghai");
  const auto local = local_date_time("2026-12-14T10:54:16.5Z");
  // Ends the test on an empty result, since the next check dereferences it.
  ASSERT_TRUE(local);
  // Arrays compare all six fields at once. The outer parentheses keep the commas inside the braces
  // from splitting the macro's arguments.
  EXPECT_EQ((std::array{local->year, local->month, local->day, local->hour, local->minute, local->second}),
            (std::array{2026, 12, 14, 18, 54, 16}));
  // A bare date has no time or zone, so it gives no reading rather than midnight.
  EXPECT_FALSE(local_date_time("2026-12-14"));
}

}  // namespace
}  // namespace vantor
