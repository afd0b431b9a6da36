#include "realtime/hand_off.h"

#include <cstring>

namespace vantor::realtime {

namespace {

// Calls f(slot field, observation field) for each field a slot keeps apart from the ids, in field order.
template <class S, class O, class F>
void each_plain_field(S& s, O& o, F f) {
  f(s.source_epoch, o.source_epoch);
  f(s.sequence, o.sequence);
  f(s.longitude, o.longitude);
  f(s.latitude, o.latitude);
  f(s.altitude_m, o.altitude_m);
  f(s.heading_deg, o.heading_deg);
}

}  // namespace

// Left uninitialised: a slot is read only after a push wrote it, so pages of the ring stay untouched until used.
HandOff::HandOff() : slots_(std::make_unique_for_overwrite<Slot[]>(kHandOffCapacity)) {}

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
  each_plain_field(s, o, [](auto& to, const auto& from) { to = from; });
  s.received_at_ms = received_at_ms;
  head_.store(head + 1, std::memory_order_release);
  return true;
}

void HandOff::copy_out(const Slot& s, TrackedTarget& out) {
  Observation& o = out.observation;
  o.target_id.assign(s.target.data(), s.target_size);
  o.receiver_id.assign(s.receiver.data(), s.receiver_size);
  each_plain_field(s, o, [](const auto& from, auto& to) { to = from; });
  out.received_at_ms = s.received_at_ms;
}

}  // namespace vantor::realtime
