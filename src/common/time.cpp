/*
 * Formats instants as UTC text, validates RFC 3339 text and converts it to local time. The
 * validator is the gate for the conversion: once it has passed, the fields sit at fixed positions
 * and are read again without checks. The conversion goes through UTC seconds and leaves the zone
 * rules to localtime_r.
 */
#include "common/time.h"

#include <cstdio>
#include <ctime>

#include "common/text.h"

namespace vantor {

std::string format_rfc3339_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(t);
  // floor rounds down before 1970 too, where a cast would round towards the epoch, so the
  // remaining time of day is not negative.
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ms - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

namespace {

// Reads exactly n digits at pos. On failure out may be untouched or hold a partial number, so it
// counts only when the result is true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_ascii_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool is_rfc3339_datetime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first direct index, which keeps the fixed positions up to 18 in
  // range here and below.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return false;
  using namespace std::chrono;
  if (mo < 1 || mo > 12 || d < 1) return false;
  if (!year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}}.ok()) return false;
  // Second 60 passes at any hour and minute, not just where a leap second can fall.
  if (h > 23 || mi > 59 || sec > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    // A dot must be followed by at least one digit.
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  // Counted from the sign, hours stand at +1, the colon at +3 and minutes at +4; the text must end
  // at +6.
  if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return false;
  return i + 6 == s.size() && oh < 24 && om < 60;
}

std::optional<LocalDateTime> local_date_time(std::string_view s) {
  if (!is_rfc3339_datetime(s)) return std::nullopt;
  // The layout is checked above; only the numbers are read here.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  digits(s, 0, 4, y);
  digits(s, 5, 2, mo);
  digits(s, 8, 2, d);
  digits(s, 11, 2, h);
  digits(s, 14, 2, mi);
  digits(s, 17, 2, sec);
  std::size_t zone = 19;
  // A valid text has a zone after the seconds or fraction, so these unchecked reads stop there at
  // the latest.
  if (s[zone] == '.') {
    ++zone;
    while (is_ascii_digit(s[zone])) ++zone;
  }
  // Minutes by which the written time is ahead of UTC, subtracted below: 18:54:16+08:00 less 480
  // minutes is 10:54:16 UTC.
  int offset_min = 0;
  if (s[zone] == '+' || s[zone] == '-') {
    int oh = 0, om = 0;
    digits(s, zone + 1, 2, oh);
    digits(s, zone + 4, 2, om);
    // The sign covers hours and minutes together: -23:59 gives -1439.
    offset_min = (s[zone] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  using namespace std::chrono;
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)}};
  // A leap second counts as the minute's last ordinary second.
  const sys_seconds utc = day + hours{h} + minutes{mi} + seconds{sec > 59 ? 59 : sec} - minutes{offset_min};
  const std::time_t t = static_cast<std::time_t>(utc.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  // tm counts years from 1900 and months from 0.
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec > 59 ? 59 : local.tm_sec};
}

std::string format_local_datetime(std::string_view rfc3339) {
  const auto local = local_date_time(rfc3339);
  if (!local) return std::string(rfc3339);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local->year, local->month, local->day, local->hour,
                local->minute, local->second);
  return buf;
}

}  // namespace vantor
