// The realtime module (this header is its entry): the live target table, the wire format shared with the browser
// worker (realtime/wire), the hand-off to the table's sinks (hand_off.h), the expiry task, the endpoints' logic
// (service.h, site.h) and, in routes.h, the routes and WebSocket stream. Called by the receiver's tasks and the
// routes on the network threads, and by the sinks' own threads through their hand-offs. It never does I/O or blocks
// while holding the table's lock, and nothing below routes.h includes Beast.
//
// The station's one live picture: the newest accepted observation per target, per-receiver ordering cursors,
// expiry, and a change log from which clients get deltas. Free of Beast and Asio.
//
// Threading: every operation goes through an Access, which holds the table's one mutex for its lifetime. Hold it
// only for in-memory work (one batch, one sweep, one build_update, one metrics copy), never across I/O or a
// co_await. build_update copies the published data out, so encoding and sending happen after the lock is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "realtime/observation.h"

namespace vantor::realtime {

inline constexpr std::size_t kTableCapacity = 10000;
inline constexpr std::size_t kMaxReceiversPerTarget = 8;
inline constexpr std::size_t kChangeLogLimit = 40000;
inline constexpr std::uint64_t kTargetTtlMs = 30000;

// Counters copied under the lock; published as JSON with exactly these keys, in this order.
struct RealtimeMetrics {
  std::uint64_t active_targets = 0;
  std::uint64_t accepted = 0;
  std::uint64_t stale = 0;
  std::uint64_t rejected = 0;
  std::uint64_t expired = 0;
  std::uint64_t capacity = 0;
  std::uint64_t sequence = 0;

  bool operator==(const RealtimeMetrics&) const = default;
};

// Milliseconds since 1970-01-01 UTC from the system clock, truncated; 0 for a clock set before 1970.
std::uint64_t now_ms();

// Where an applied observation came from: this station's receiver reading its serial port, UDP socket or TCP
// listener; the receiver's MQTT subscription (other stations and networked sensors); anything else (synthetic
// input, tools). Only Receiver observations are forwarded to other stations, so two stations never loop.
enum class Origin : std::uint8_t { Receiver, Mqtt, Other };

// Told of every observation the table accepts, whatever its input. Called with the table's lock held, so it must
// not block, allocate, take a lock that waits, or throw.
class AcceptedSink {
 public:
  virtual void accepted(const Observation& o, std::uint64_t received_at_ms, Origin origin) noexcept = 0;

 protected:
  ~AcceptedSink() = default;
};

class TargetTable {
 public:
  class Access;

  // Draws the epoch from the operating system's random source. `clock` must outlive the table.
  explicit TargetTable(const Clock& clock = system_wall_clock());
  explicit TargetTable(std::uint64_t epoch, const Clock& clock = system_wall_clock());
  TargetTable(const TargetTable&) = delete;
  TargetTable& operator=(const TargetTable&) = delete;

  // Takes the lock. Returns nullopt (with the lock released again) when the table is damaged: an operation
  // failed while holding the lock and the content can no longer be trusted. Damage is permanent.
  std::optional<Access> lock();

  std::uint64_t epoch() const { return epoch_; }
  // The time source of the table's users: the now_ms they pass to apply, expire and build_update.
  const Clock& clock() const { return *clock_; }
  // Set once at start-up, before any thread uses the table; `sink` must outlive every apply.
  void set_accepted_sink(AcceptedSink* sink) { sinks_ = {sink, nullptr}; }
  // A second sink beside the one set above, under the same rules.
  void add_accepted_sink(AcceptedSink* sink) { sinks_[sinks_[0] ? 1 : 0] = sink; }

 private:
  struct Cursor {
    std::string receiver_id;
    std::uint64_t source_epoch;
    std::uint64_t sequence;
  };
  // One target, stored in a slot of slots_. A slot is reused after its target expires; its generation changes
  // then, so a change-log entry can tell whether the slot still holds the target it recorded.
  struct Entry {
    TrackedTarget target;
    std::vector<Cursor> cursors;  // at most kMaxReceiversPerTarget; a linear scan of 8 beats hashing
    std::uint64_t generation = 0;
    std::uint64_t delta_mark = 0;  // the build that last listed this entry in a delta (de-duplication)
    bool live = false;
  };
  struct Change {
    std::uint64_t sequence = 0;
    std::string target_id;
    std::uint32_t slot = 0;
    std::uint64_t generation = 0;  // of the slot when the change was recorded
  };

  bool apply_locked(const Observation& o, std::uint64_t now_ms, Origin origin);
  void expire_locked(std::uint64_t now_ms);
  RealtimeUpdate build_update_locked(std::optional<std::uint64_t> since, std::uint64_t now_ms);
  void record_change(const std::string& id, std::uint32_t slot);
  const Change& change_at(std::size_t i) const {  // i = 0 is the oldest entry
    return log_[(log_head_ + i) % kChangeLogLimit];
  }

  // Constant after construction.
  const std::uint64_t epoch_;
  const Clock* const clock_;
  std::array<AcceptedSink*, 2> sinks_{};  // set before the table is shared

  std::mutex mutex_;
  // Guarded by mutex_.
  bool damaged_ = false;
  std::unordered_map<std::string, std::uint32_t> index_;  // target_id -> slot of a live entry
  std::vector<Entry> slots_;                              // grows up to kTableCapacity, never shrinks
  std::vector<std::uint32_t> free_slots_;
  std::vector<Change> log_;  // ring of kChangeLogLimit slots, allocated on first use; strings reuse their storage
  std::size_t log_head_ = 0;
  std::size_t log_size_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t stale_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t expired_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t delta_builds_ = 0;  // numbers the deltas built, for Entry::delta_mark
};

// Exclusive access to the table. An operation that fails (memory exhaustion) marks the table damaged instead of
// throwing; an exception that leaves the scope of an Access by any other route marks it damaged as well.
class TargetTable::Access {
 public:
  Access(Access&& other) noexcept;
  Access& operator=(Access&&) = delete;
  ~Access();

  // Offers one observation; true when accepted. Invalid, over-capacity and ninth-receiver observations count as
  // rejected, reports not newer than their receiver's cursor for that target as stale.
  bool apply(const Observation& o, std::uint64_t now_ms, Origin origin = Origin::Other);
  // Applies a batch in order under this one lock hold; returns how many were accepted.
  std::size_t apply_batch(std::span<const Observation> batch, std::uint64_t now_ms, Origin origin = Origin::Other);
  // Removes every target not updated for kTargetTtlMs or more.
  void expire(std::uint64_t now_ms);
  // A delta since `since` when the change log still covers it, else a snapshot. nullopt when it failed, in
  // which case the table is now damaged.
  std::optional<RealtimeUpdate> build_update(std::optional<std::uint64_t> since, std::uint64_t now_ms);
  RealtimeMetrics metrics() const;

  // For code that fails in a way the table cannot see while it holds the lock (e.g. a batch half-applied).
  void mark_damaged() { table_->damaged_ = true; }
  bool damaged() const { return table_->damaged_; }

 private:
  friend class TargetTable;
  explicit Access(TargetTable& t);

  TargetTable* table_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_at_entry_;
};

}  // namespace vantor::realtime
