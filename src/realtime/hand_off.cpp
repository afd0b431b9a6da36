#include "realtime/hand_off.h"

#include <cstring>

namespace vantor::realtime {

HandOff::HandOff() : slots_(std::make_unique<Slot[]>(kHandOffCapacity)) {}

bool HandOff::push(const Observation& o, std::uint64_t received_at_ms) noexcept {
  const std::uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= kHandOffCapacity || o.target_id.size() > kMaxIdBytes ||
      o.receiver_id.size() > kMaxIdBytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Slot& s = slots_[head % kHandOffCapacity];
  std::memcpy(s.target.data(), o.target_id.data(), o.target_id.size());
  std::memcpy(s.receiver.data(), o.receiver_id.data(), o.receiver_id.size());
  s.target_size = static_cast<std::uint8_t>(o.target_id.size());
  s.receiver_size = static_cast<std::uint8_t>(o.receiver_id.size());
  s.source_epoch = o.source_epoch;
  s.sequence = o.sequence;
  s.longitude = o.longitude;
  s.latitude = o.latitude;
  s.altitude_m = o.altitude_m;
  s.heading_deg = o.heading_deg;
  s.received_at_ms = received_at_ms;
  head_.store(head + 1, std::memory_order_release);
  return true;
}

void HandOff::copy_out(const Slot& s, TrackedTarget& out) {
  Observation& o = out.observation;
  o.target_id.assign(s.target.data(), s.target_size);
  o.receiver_id.assign(s.receiver.data(), s.receiver_size);
  o.source_epoch = s.source_epoch;
  o.sequence = s.sequence;
  o.longitude = s.longitude;
  o.latitude = s.latitude;
  o.altitude_m = s.altitude_m;
  o.heading_deg = s.heading_deg;
  out.received_at_ms = s.received_at_ms;
}

}  // namespace vantor::realtime
