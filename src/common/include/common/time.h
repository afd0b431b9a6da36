// Wall-clock helpers. Times the station writes are UTC, RFC 3339, three fraction digits, suffix Z.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantor {

// e.g. "2026-05-01T08:30:00.250Z"; the time is truncated to milliseconds.
std::string format_rfc3339_ms(std::chrono::system_clock::time_point t);

// RFC 3339 date-time with a time zone: YYYY-MM-DD, separator T/t/space, hh:mm:ss (second 60 allowed),
// optional fraction, then Z/z or +hh:mm/-hh:mm. The date must exist, hours < 24, minutes < 60, offset < 24 h.
bool is_rfc3339_datetime(std::string_view text);

// A wall-clock reading in the station's local time zone.
struct LocalDateTime {
  int year;
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-59; a leap second reads as 59
};

// The local date and time of an RFC 3339 text (see is_rfc3339_datetime), in the process's time zone (TZ, else the
// system's; localtime_r reads it once, so a change of TZ needs tzset()). The fraction is dropped. Nullopt when the
// text is not such a time. Any thread.
std::optional<LocalDateTime> local_date_time(std::string_view rfc3339);

// The local time of an RFC 3339 text as "2026-12-14 18:54:16"; the text unchanged when it is not such a time.
std::string format_local_datetime(std::string_view rfc3339);

}  // namespace vantor
