// The wall clock, read through an interface: the station's code takes a Clock from outside, so tests set the time
// instead of sleeping or working around registrations that share a millisecond.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantor {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 UTC, truncated; 0 for a time before 1970. Callable from any thread.
  virtual std::uint64_t now_ms() const = 0;
};

// The system clock. Lives as long as the process.
const Clock& system_wall_clock();

// A clock that shows the time it was last set to. For tests; callable from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t ms) : ms_(ms) {}
  std::uint64_t now_ms() const override { return ms_.load(); }
  void set(std::uint64_t ms) { ms_.store(ms); }
  void advance(std::uint64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> ms_;
};

}  // namespace vantor
