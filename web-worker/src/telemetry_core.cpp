#include "telemetry_core.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "realtime/wire.h"

namespace vantor::worker {
namespace {

TargetRecord record_of(realtime::TrackedTarget& t) {
  auto& o = t.observation;
  return {std::move(o.receiver_id), o.source_epoch, o.sequence,      o.longitude,
          o.latitude,               o.altitude_m,   o.heading_deg, t.received_at_ms};
}

// UTF-16 code units of valid UTF-8: one per sequence, two for a four-byte one.
std::uint32_t utf16_length(std::string_view utf8) {
  std::uint32_t n = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

void TelemetryCore::connect() {
  open_ = true;
  epoch_.reset();
  sequence_ = 0;
  table_.clear();
  ack_pending_ = false;
}

ApplyResult TelemetryCore::fail(ApplyResult result) {
  open_ = false;
  return result;
}

ApplyResult TelemetryCore::apply(std::string_view message) {
  if (!open_) return ApplyResult::kIgnored;
  if (!realtime::wire::decode_update(message, update_)) return fail(ApplyResult::kInvalidFrame);
  if (update_.version != realtime::RealtimeUpdate::kVersion) return fail(ApplyResult::kUnsupportedVersion);
  if (!update_.snapshot && (!epoch_ || *epoch_ != update_.epoch || update_.sequence < sequence_)) {
    return fail(ApplyResult::kSnapshotRequired);
  }

  const bool first = !epoch_;
  if (update_.snapshot) epoch_ = update_.epoch;
  sequence_ = update_.sequence;
  ids_changed_ = (update_.snapshot ? apply_snapshot(update_) : apply_delta(update_)) || first;
  if (table_.size() > kMaxTargets) return fail(ApplyResult::kCapacityExceeded);

  build_outputs(update_.server_time_ms);
  ack_pending_ = true;
  ack_sequence_ = sequence_;
  return ApplyResult::kPosted;
}

// A snapshot replaces the table; returns whether the set of ids changed.
bool TelemetryCore::apply_snapshot(realtime::RealtimeUpdate& update) {
  auto& targets = update.targets;
  const std::size_t n = targets.size();
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
  // Stable, so that of equal ids the one later in the list comes last and is the one kept.
  std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    return targets[a].observation.target_id < targets[b].observation.target_id;
  });
  scratch_.clear();
  scratch_.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto& t = targets[order_[k]];
    if (k + 1 < n && targets[order_[k + 1]].observation.target_id == t.observation.target_id) continue;
    scratch_.push_back({std::move(t.observation.target_id), record_of(t)});
  }
  // A count different from the table's always sends ids, even when duplicates in the list hide the difference.
  bool changed = n != table_.size() || scratch_.size() != table_.size();
  for (std::size_t i = 0; !changed && i < table_.size(); ++i) changed = scratch_[i].id != table_[i].id;
  table_.swap(scratch_);
  return changed;
}

// A delta: removals first (absent ids are ignored, but any entry sends ids), then inserts or replacements.
bool TelemetryCore::apply_delta(realtime::RealtimeUpdate& update) {
  const auto by_id = [](const TargetEntry& e, std::string_view id) { return std::string_view(e.id) < id; };
  bool changed = !update.removed.empty();
  if (changed) {
    auto& removed = update.removed;
    std::sort(removed.begin(), removed.end());
    std::erase_if(table_, [&](const TargetEntry& e) { return std::binary_search(removed.begin(), removed.end(), e.id); });
  }

  scratch_.clear();
  for (auto& t : update.targets) {
    auto it = std::lower_bound(table_.begin(), table_.end(), std::string_view(t.observation.target_id), by_id);
    if (it != table_.end() && it->id == t.observation.target_id) {
      it->record = record_of(t);
    } else {
      scratch_.push_back({std::move(t.observation.target_id), record_of(t)});
    }
  }
  if (scratch_.empty()) return changed;

  // New ids: sorted, the last of equal ids kept, merged into the table.
  std::stable_sort(scratch_.begin(), scratch_.end(),
                   [](const TargetEntry& a, const TargetEntry& b) { return a.id < b.id; });
  const std::size_t old_size = table_.size();
  for (std::size_t k = 0; k < scratch_.size(); ++k) {
    if (k + 1 < scratch_.size() && scratch_[k + 1].id == scratch_[k].id) continue;
    table_.push_back(std::move(scratch_[k]));
  }
  std::inplace_merge(table_.begin(), table_.begin() + static_cast<std::ptrdiff_t>(old_size), table_.end(),
                     [](const TargetEntry& a, const TargetEntry& b) { return a.id < b.id; });
  return true;
}

void TelemetryCore::build_outputs(std::uint64_t server_time_ms) {
  positions_.resize(table_.size() * kPositionStride);
  ages_.resize(table_.size());
  double* out = positions_.data();
  double* age_out = ages_.data();
  std::uint64_t oldest = 0;
  for (const auto& [id, r] : table_) {
    out[0] = r.longitude;
    out[1] = r.latitude;
    out[2] = r.altitude_m;
    out[3] = r.heading_deg;
    out += kPositionStride;
    const std::uint64_t age = server_time_ms > r.received_at_ms ? server_time_ms - r.received_at_ms : 0;
    *age_out++ = static_cast<double>(age);
    oldest = std::max(oldest, age);
  }
  server_age_ms_ = oldest;
  server_time_ms_ = server_time_ms;

  ids_text_.clear();
  ids_utf16_ends_.clear();
  if (ids_changed_) build_ids();
}

void TelemetryCore::describe_all_ids() {
  ids_changed_ = true;
  ids_text_.clear();
  ids_utf16_ends_.clear();
  build_ids();
}

void TelemetryCore::build_ids() {
  ids_utf16_ends_.reserve(table_.size());
  std::uint32_t end = 0;
  for (const auto& entry : table_) {
    ids_text_ += entry.id;
    end += utf16_length(entry.id);
    ids_utf16_ends_.push_back(end);
  }
}

AckAction TelemetryCore::acknowledge(double sequence) {
  if (!ack_pending_) return {};
  ack_pending_ = false;
  // The page holds the sequence as a JS number, so it is compared as one; the station gets the exact decimal
  // text of the 64-bit sequence.
  if (static_cast<double>(ack_sequence_) != sequence) return {AckAction::kClose, {}};
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ack_sequence_);
  ack_text_.assign(digits, end);
  return {AckAction::kSend, ack_text_};
}

}  // namespace vantor::worker
