// Wall-clock helpers. Times the station writes are UTC, RFC 3339, three fraction digits, suffix Z.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantor {

// e.g. "2026-05-01T08:30:00.250Z"; the time is truncated to milliseconds.
std::string format_rfc3339_ms(std::chrono::system_clock::time_point t);

// RFC 3339 date-time with a time zone: YYYY-MM-DD, separator T/t/space, hh:mm:ss (second 60 allowed),
// optional fraction, then Z/z or +hh:mm/-hh:mm. The date must exist, hours < 24, minutes < 60, offset < 24 h.
bool is_rfc3339_datetime(std::string_view text);

}  // namespace vantor
