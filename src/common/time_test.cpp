#include "common/time.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Rfc3339, FormatsUtcWithMilliseconds) {
  using namespace std::chrono;
  const sys_days day = 2026y / May / 1;
  EXPECT_EQ(format_rfc3339_ms(day + 8h + 30min + 250ms + 999us), "2026-05-01T08:30:00.250Z");
}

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

}  // namespace
}  // namespace vantor
