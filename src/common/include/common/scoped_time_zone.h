// Test support: runs a scope in a named time zone and puts the process's zone back after it. Tests only; TZ is
// process-wide, so no other thread may read local time meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vantor::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    use(zone);
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  // Switches to another zone within the scope; localtime_r reads TZ only after tzset().
  static void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace vantor::testing
