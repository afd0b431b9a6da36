/*
 * Supplies the process-wide clock backed by the system time.
 */
#include "common/clock.h"

#include <chrono>

namespace vantor {
namespace {

class SystemWallClock final : public Clock {
 public:
  std::uint64_t now_ms() const override {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Casting a negative count would give a huge time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

}  // namespace

const Clock& system_wall_clock() {
  // Built on the first call; initialisation is thread-safe.
  static const SystemWallClock clock;
  return clock;
}

}  // namespace vantor
