/*
 * Keeps the last accepted report of each target together with a numbered log of changes, and
 * builds from them either a full snapshot or a delta since a given sequence. All work goes through
 * lock(), whose Access holds the mutex while it lives and forwards to the *_locked methods. A
 * report passes validation, the ordering per receiver and the capacity limits before it reaches
 * its entry, the log and the sinks. Expiry writes to the same log, so removals reach clients as
 * changes too. An exception on the way marks the table damaged, and lock() then returns nothing.
 */
#include "realtime/target_table.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "common/random.h"

namespace vantor::realtime {

std::uint64_t now_ms() { return system_wall_clock().now_ms(); }

// The random epoch tells the sequence numbers of one table from those of another.
TargetTable::TargetTable(const Clock& clock) : TargetTable(random_u64(), clock) {}

TargetTable::TargetTable(std::uint64_t epoch, const Clock& clock) : epoch_(epoch), clock_(&clock) {
  index_.reserve(kTableCapacity);
  slots_.reserve(kTableCapacity);  // entries never move, so a slot index stays valid
}

// The mutex is taken before `damaged_` is read. On a damaged table the local Access is destroyed
// on return and unlocks again.
std::optional<TargetTable::Access> TargetTable::lock() {
  Access access(*this);
  if (damaged_) return std::nullopt;
  return std::optional<Access>(std::move(access));
}

TargetTable::Access::Access(TargetTable& t)
    : table_(&t), lock_(t.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

// The source gives up its lock, so its destructor can no longer mark the table.
TargetTable::Access::Access(Access&& other) noexcept
    : table_(other.table_), lock_(std::move(other.lock_)), uncaught_at_entry_(other.uncaught_at_entry_) {}

// Compares counts rather than testing for any exception, so an Access created during unwinding is
// not blamed for the older one: 0 at entry and 1 now means damage, 1 and 1 does not. The flag is
// set while the mutex is still held.
TargetTable::Access::~Access() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) table_->damaged_ = true;
}

bool TargetTable::Access::apply(const Observation& o, std::uint64_t now_ms, Origin origin) {
  try {
    return table_->apply_locked(o, now_ms, origin);
  } catch (...) {
    table_->damaged_ = true;
    return false;
  }
}

// Not all or nothing: refused reports are skipped, and an exception ends the batch with the count
// reached so far.
std::size_t TargetTable::Access::apply_batch(std::span<const Observation> batch, std::uint64_t now_ms,
                                            Origin origin) {
  std::size_t accepted = 0;
  try {
    for (const auto& o : batch) accepted += table_->apply_locked(o, now_ms, origin) ? 1 : 0;
  } catch (...) {
    table_->damaged_ = true;
  }
  return accepted;
}

void TargetTable::Access::expire(std::uint64_t now_ms) {
  try {
    table_->expire_locked(now_ms);
  } catch (...) {
    table_->damaged_ = true;
  }
}

std::optional<RealtimeUpdate> TargetTable::Access::build_update(std::optional<std::uint64_t> since,
                                                                std::uint64_t now_ms) {
  try {
    return table_->build_update_locked(since, now_ms);
  } catch (...) {
    table_->damaged_ = true;
    return std::nullopt;
  }
}

RealtimeMetrics TargetTable::Access::metrics() const {
  const TargetTable& t = *table_;
  return {t.index_.size(), t.accepted_, t.stale_, t.rejected_, t.expired_, kTableCapacity, t.sequence_};
}

bool TargetTable::apply_locked(const Observation& o, std::uint64_t now_ms, Origin origin) {
  if (!is_valid(o)) {
    ++rejected_;
    return false;
  }
  std::uint32_t slot;
  auto it = index_.find(o.target_id);
  if (it != index_.end()) {
    slot = it->second;
    Entry& e = slots_[slot];
    auto c = std::find_if(e.cursors.begin(), e.cursors.end(),
                          [&](const Cursor& k) { return k.receiver_id == o.receiver_id; });
    if (c != e.cursors.end()) {
      // The epoch outranks the sequence: after epoch 5, sequence 10, the pair 6 and 0 is newer,
      // while 4 and 99 is stale.
      const bool newer = o.source_epoch > c->source_epoch ||
                         (o.source_epoch == c->source_epoch && o.sequence > c->sequence);
      if (!newer) {
        ++stale_;
        return false;
      }
      c->source_epoch = o.source_epoch;
      c->sequence = o.sequence;
    } else {
      // Cursors are not dropped while the target lives, so a receiver that has gone quiet keeps
      // its place.
      if (e.cursors.size() >= kMaxReceiversPerTarget) {
        ++rejected_;
        return false;
      }
      e.cursors.push_back({o.receiver_id, o.source_epoch, o.sequence});
    }
    e.target.observation = o;
    e.target.received_at_ms = now_ms;
  } else {
    if (index_.size() >= kTableCapacity) {
      ++rejected_;
      return false;
    }
    if (free_slots_.empty()) {
      slots_.emplace_back();
      slot = static_cast<std::uint32_t>(slots_.size() - 1);
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
    }
    index_.emplace(o.target_id, slot);  // first: if it throws, the slot is merely unused
    Entry& e = slots_[slot];
    e.target.observation = o;
    e.target.received_at_ms = now_ms;
    // A reused slot still holds the cursors of its former target, which could make first reports
    // look stale.
    e.cursors.clear();
    e.cursors.push_back({o.receiver_id, o.source_epoch, o.sequence});
    e.live = true;
  }
  ++accepted_;
  record_change(o.target_id, slot);
  // Sinks run under the table's lock, so a slow one holds up all other users, and one that throws
  // damages the table.
  for (AcceptedSink* sink : sinks_)
    if (sink) sink->accepted(o, now_ms, origin);
  return true;
}

void TargetTable::record_change(const std::string& id, std::uint32_t slot) {
  if (log_.empty()) log_.resize(kChangeLogLimit);
  ++sequence_;
  std::size_t at;
  // With a limit of 40,000 and the head at 0, change 40,001 overwrites index 0 and the head moves
  // to 1.
  if (log_size_ == kChangeLogLimit) {  // full: the oldest slot becomes the newest
    at = log_head_;
    log_head_ = (log_head_ + 1) % kChangeLogLimit;
  } else {
    at = (log_head_ + log_size_) % kChangeLogLimit;
    ++log_size_;
  }
  Change& c = log_[at];
  c.sequence = sequence_;
  c.target_id = id;
  c.slot = slot;
  c.generation = slots_[slot].generation;
}

void TargetTable::expire_locked(std::uint64_t now_ms) {
  std::vector<std::uint32_t> expiring;
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    const Entry& e = slots_[i];
    if (!e.live) continue;
    const std::uint64_t at = e.target.received_at_ms;
    // A clock behind the receive time would make the unsigned difference wrap to a huge age and
    // expire the target; it counts as age 0.
    const std::uint64_t age = now_ms > at ? now_ms - at : 0;
    if (age >= kTargetTtlMs) expiring.push_back(i);
  }
  // Reserving first means that push_back below cannot throw with an entry half removed.
  free_slots_.reserve(free_slots_.size() + expiring.size());
  for (const std::uint32_t i : expiring) {
    Entry& e = slots_[i];
    index_.erase(e.target.observation.target_id);
    ++expired_;
    record_change(e.target.observation.target_id, i);  // with the generation that is ending here
    e.live = false;
    ++e.generation;
    free_slots_.push_back(i);
  }
}

RealtimeUpdate TargetTable::build_update_locked(std::optional<std::uint64_t> since, std::uint64_t now_ms) {
  RealtimeUpdate u;
  u.epoch = epoch_;
  u.sequence = sequence_;
  u.server_time_ms = now_ms;
  bool delta = false;
  if (since && *since <= sequence_) {
    // At the maximum, adding 1 would wrap to 0.
    const std::uint64_t next =
        *since == std::numeric_limits<std::uint64_t>::max() ? *since : *since + 1;
    // The log has to reach back to the change right after `since`. If it holds 2 to 40,001, since
    // 1 gives a delta and since 0 a snapshot.
    delta = log_size_ == 0 || change_at(0).sequence <= next;
  }
  if (delta) {
    u.snapshot = false;
    // Present ids are de-duplicated by marking their entries; gone ids need a set, but each is an expiry.
    const std::uint64_t mark = ++delta_builds_;
    std::unordered_set<std::string_view> removed_seen;
    const std::uint64_t covered = sequence_ - *since;  // changes after since, all in the log
    u.targets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(covered, index_.size())));
    // Runs from newest to oldest, so the first change already covered ends the loop.
    for (std::size_t i = log_size_; i-- > 0;) {
      const Change& c = change_at(i);
      if (c.sequence <= *since) break;
      Entry* e = &slots_[c.slot];
      if (!e->live || e->generation != c.generation) {  // the recorded entry is gone; is the id back?
        auto it = index_.find(c.target_id);
        e = it == index_.end() ? nullptr : &slots_[it->second];
      }
      if (e) {
        // Each build has a new mark, so marks left by earlier builds need no clearing.
        if (e->delta_mark == mark) continue;
        e->delta_mark = mark;
        u.targets.push_back(e->target);
      } else if (removed_seen.insert(c.target_id).second) {
        u.removed.push_back(c.target_id);
      }
    }
  } else {
    u.snapshot = true;
    u.targets.reserve(index_.size());
    for (const Entry& e : slots_) {
      if (e.live) u.targets.push_back(e.target);
    }
  }
  return u;
}

}  // namespace vantor::realtime
