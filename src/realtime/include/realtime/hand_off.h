// A bounded single-producer, single-consumer ring that carries accepted observations from the target table to a
// sink's own thread (the history recorder, the forwarder's batcher).
//
// Threads: `push` is called by one producer at a time: the table's appliers, serialised by the table's lock, which
// they hold while calling it. It never blocks, allocates or throws: when the ring is full, or an id is longer than
// kMaxIdBytes, the observation is dropped and counted. `drain` is called by the one consumer thread only.
// `dropped` may be read from any thread. Every slot is allocated up front, ids inline, so a push is two bounded
// copies and one release store.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "realtime/observation.h"

namespace vantor::realtime {

inline constexpr std::size_t kHandOffCapacity = 65536;  // observations waiting for the consumer thread

class HandOff {
 public:
  HandOff();
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  // Producer only. False when the observation was dropped (and counted).
  bool push(const Observation& o, std::uint64_t received_at_ms) noexcept;

  // Consumer only. Calls `each(const TrackedTarget&)` for every observation pushed before the call, oldest first,
  // with the time it was pushed with as `received_at_ms`; the reference is valid for that call only. The slots are
  // given back to the producer when `each` has seen them all. Returns how many there were.
  template <class F>
  std::size_t drain(F&& each) {
    const std::uint64_t head = head_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    for (std::uint64_t i = tail; i != head; ++i) {
      copy_out(slots_[i % kHandOffCapacity], scratch_);
      each(std::as_const(scratch_));
    }
    tail_.store(head, std::memory_order_release);
    return static_cast<std::size_t>(head - tail);
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::array<char, kMaxIdBytes> target;
    std::array<char, kMaxIdBytes> receiver;
    std::uint8_t target_size;
    std::uint8_t receiver_size;
    std::uint64_t source_epoch;
    std::uint64_t sequence;
    double longitude;
    double latitude;
    float altitude_m;
    float heading_deg;
    std::uint64_t received_at_ms;
  };

  static void copy_out(const Slot& s, TrackedTarget& out);

  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> head_{0};  // written by the producer only
  std::atomic<std::uint64_t> tail_{0};  // written by the consumer only
  std::atomic<std::uint64_t> dropped_{0};
  TrackedTarget scratch_;  // consumer only: its strings keep their storage from one drain to the next
};

}  // namespace vantor::realtime
