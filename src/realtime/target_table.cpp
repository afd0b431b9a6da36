#include "realtime/target_table.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "common/random.h"

namespace vantor::realtime {

std::uint64_t now_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

TargetTable::TargetTable() : TargetTable(random_u64()) {}

TargetTable::TargetTable(std::uint64_t epoch) : epoch_(epoch) { targets_.reserve(kTableCapacity); }

std::optional<TargetTable::Access> TargetTable::lock() {
  Access access(*this);
  if (damaged_) return std::nullopt;
  return std::optional<Access>(std::move(access));
}

TargetTable::Access::Access(TargetTable& t)
    : table_(&t), lock_(t.mutex_), uncaught_at_entry_(std::uncaught_exceptions()) {}

TargetTable::Access::Access(Access&& other) noexcept
    : table_(other.table_), lock_(std::move(other.lock_)), uncaught_at_entry_(other.uncaught_at_entry_) {}

TargetTable::Access::~Access() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_at_entry_) table_->damaged_ = true;
}

bool TargetTable::Access::apply(const Observation& o, std::uint64_t now_ms) {
  try {
    return table_->apply_locked(o, now_ms);
  } catch (...) {
    table_->damaged_ = true;
    return false;
  }
}

std::size_t TargetTable::Access::apply_batch(std::span<const Observation> batch, std::uint64_t now_ms) {
  std::size_t accepted = 0;
  try {
    for (const auto& o : batch) accepted += table_->apply_locked(o, now_ms) ? 1 : 0;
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
  return {t.targets_.size(), t.accepted_, t.stale_, t.rejected_, t.expired_, kTableCapacity, t.sequence_};
}

bool TargetTable::apply_locked(const Observation& o, std::uint64_t now_ms) {
  if (!is_valid(o)) {
    ++rejected_;
    return false;
  }
  auto it = targets_.find(o.target_id);
  if (it != targets_.end()) {
    Entry& e = it->second;
    auto c = std::find_if(e.cursors.begin(), e.cursors.end(),
                          [&](const Cursor& k) { return k.receiver_id == o.receiver_id; });
    if (c != e.cursors.end()) {
      const bool newer = o.source_epoch > c->source_epoch ||
                         (o.source_epoch == c->source_epoch && o.sequence > c->sequence);
      if (!newer) {
        ++stale_;
        return false;
      }
      c->source_epoch = o.source_epoch;
      c->sequence = o.sequence;
    } else {
      if (e.cursors.size() >= kMaxReceiversPerTarget) {
        ++rejected_;
        return false;
      }
      e.cursors.push_back({o.receiver_id, o.source_epoch, o.sequence});
    }
    e.target.observation = o;
    e.target.received_at_ms = now_ms;
  } else {
    if (targets_.size() >= kTableCapacity) {
      ++rejected_;
      return false;
    }
    Entry e{TrackedTarget{o, now_ms}, {}};
    e.cursors.reserve(kMaxReceiversPerTarget);
    e.cursors.push_back({o.receiver_id, o.source_epoch, o.sequence});
    targets_.emplace(o.target_id, std::move(e));
  }
  ++accepted_;
  record_change(o.target_id);
  return true;
}

void TargetTable::record_change(const std::string& id) {
  if (log_.empty()) log_.resize(kChangeLogLimit);
  ++sequence_;
  std::size_t slot;
  if (log_size_ == kChangeLogLimit) {  // full: the oldest slot becomes the newest
    slot = log_head_;
    log_head_ = (log_head_ + 1) % kChangeLogLimit;
  } else {
    slot = (log_head_ + log_size_) % kChangeLogLimit;
    ++log_size_;
  }
  log_[slot].sequence = sequence_;
  log_[slot].target_id = id;
}

void TargetTable::expire_locked(std::uint64_t now_ms) {
  std::vector<std::string> ids;
  for (const auto& [id, e] : targets_) {
    const std::uint64_t at = e.target.received_at_ms;
    const std::uint64_t age = now_ms > at ? now_ms - at : 0;
    if (age >= kTargetTtlMs) ids.push_back(id);
  }
  for (const auto& id : ids) {
    targets_.erase(id);
    ++expired_;
    record_change(id);
  }
}

RealtimeUpdate TargetTable::build_update_locked(std::optional<std::uint64_t> since, std::uint64_t now_ms) {
  RealtimeUpdate u;
  u.epoch = epoch_;
  u.sequence = sequence_;
  u.server_time_ms = now_ms;
  bool delta = false;
  if (since && *since <= sequence_) {
    const std::uint64_t next =
        *since == std::numeric_limits<std::uint64_t>::max() ? *since : *since + 1;
    delta = log_size_ == 0 || change_at(0).sequence <= next;
  }
  if (delta) {
    u.snapshot = false;
    // Ids still present are de-duplicated by marking their entries (no allocation per id); ids that are gone
    // need a set, but they are few: each one is an expiry.
    const std::uint64_t mark = ++delta_builds_;
    std::unordered_set<std::string_view> removed_seen;
    const std::uint64_t covered = sequence_ - *since;  // changes after since, all in the log
    u.targets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(covered, targets_.size())));
    for (std::size_t i = log_size_; i-- > 0;) {
      const Change& c = change_at(i);
      if (c.sequence <= *since) break;
      auto it = targets_.find(c.target_id);
      if (it != targets_.end()) {
        if (it->second.delta_mark == mark) continue;
        it->second.delta_mark = mark;
        u.targets.push_back(it->second.target);
      } else if (removed_seen.insert(c.target_id).second) {
        u.removed.push_back(c.target_id);
      }
    }
  } else {
    u.snapshot = true;
    u.targets.reserve(targets_.size());
    for (const auto& [id, e] : targets_) u.targets.push_back(e.target);
  }
  return u;
}

}  // namespace vantor::realtime
