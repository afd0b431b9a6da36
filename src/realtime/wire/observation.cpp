#include "realtime/observation.h"

#include <array>
#include <cmath>
#include <limits>

namespace vantor::realtime {
namespace {

constexpr std::array<bool, 256> kIdByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  return t;
}();

bool is_valid_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (const char c : id) {
    if (!kIdByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Comparisons with NaN are false, so each range test also refuses NaN; infinities fall outside every range.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }

}  // namespace

bool is_valid(const Observation& o) {
  return is_valid_id(o.target_id) && is_valid_id(o.receiver_id) && within(o.longitude, -180.0, 180.0) &&
         within(o.latitude, -90.0, 90.0) && within(o.altitude_m, -1000.0, 100000.0) && o.heading_deg >= 0.0f &&
         o.heading_deg < 360.0f;
}

float narrow_to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // in range (or NaN): defined, rounds to nearest
}

}  // namespace vantor::realtime
