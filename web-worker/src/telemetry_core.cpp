#include "telemetry_core.h"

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
  ids_changed_ = apply_targets(update_) || first;
  if (table_.size() > kMaxTargets) return fail(ApplyResult::kCapacityExceeded);

  build_outputs(update_.server_time_ms);
  ack_pending_ = true;
  ack_sequence_ = sequence_;
  return ApplyResult::kPosted;
}

// Applies the update's lists; returns whether the set of ids changed.
bool TelemetryCore::apply_targets(realtime::RealtimeUpdate& update) {
  bool changed = false;
  if (update.snapshot) {
    // A snapshot replaces the table. Entries of ids that stay are moved over, so only new ids allocate.
    Table previous;
    previous.swap(table_);
    // A count different from the table's always sends ids, even when duplicates in the list hide the difference.
    changed = update.targets.size() != previous.size();
    for (auto& t : update.targets) {
      auto node = previous.extract(t.observation.target_id);
      if (node.empty()) {
        auto [it, inserted] = table_.insert_or_assign(std::move(t.observation.target_id), record_of(t));
        changed |= inserted;
      } else {
        node.mapped() = record_of(t);
        auto result = table_.insert(std::move(node));
        if (!result.inserted) result.position->second = std::move(result.node.mapped());
      }
    }
    // Ids of the old table missing from the snapshot (a list with duplicates can have the old table's count).
    changed |= !previous.empty();
    return changed;
  }

  // The removed list names ids no longer present; absent ids are ignored, but any entry sends ids.
  changed = !update.removed.empty();
  for (const auto& id : update.removed) table_.erase(id);
  for (auto& t : update.targets) {
    auto [it, inserted] = table_.insert_or_assign(std::move(t.observation.target_id), record_of(t));
    changed |= inserted;
  }
  return changed;
}

void TelemetryCore::build_outputs(std::uint64_t server_time_ms) {
  positions_.resize(table_.size() * kPositionStride);
  double* out = positions_.data();
  std::uint64_t age = 0;
  for (const auto& [id, r] : table_) {
    out[0] = r.longitude;
    out[1] = r.latitude;
    out[2] = r.altitude_m;
    out[3] = r.heading_deg;
    out += kPositionStride;
    if (server_time_ms > r.received_at_ms && server_time_ms - r.received_at_ms > age) {
      age = server_time_ms - r.received_at_ms;
    }
  }
  server_age_ms_ = age;

  ids_text_.clear();
  ids_utf16_ends_.clear();
  if (!ids_changed_) return;
  ids_utf16_ends_.reserve(table_.size());
  std::uint32_t end = 0;
  for (const auto& entry : table_) {
    ids_text_ += entry.first;
    end += utf16_length(entry.first);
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
