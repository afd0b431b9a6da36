// The telemetry worker's core: the stream connection state, the worker's copy of the target table, the position
// block posted to the page and the acknowledgement rule. Plain C++ over the station's wire code, free of exceptions,
// RTTI and iostreams: built natively for its tests and with clang for wasm32-wasi (see exports.cpp).
//
// Single-threaded: the worker handles socket events and page messages one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/observation.h"

namespace vantor::worker {

// Most targets the worker keeps; matches the map layer's instance buffer.
inline constexpr std::size_t kMaxTargets = 10000;
// Values per target in the position block: longitude, latitude, altitude_m, heading_deg.
inline constexpr std::size_t kPositionStride = 4;

// What became of one stream message. Every value but `kPosted` and `kIgnored` ends the connection: the caller
// posts the matching status and closes the socket.
enum class ApplyResult : int {
  kPosted = 0,              // applied; post the update message
  kInvalidFrame = 1,        // "invalid-frame"
  kUnsupportedVersion = 2,  // "unsupported protocol version"
  kSnapshotRequired = 3,    // "snapshot required"
  kCapacityExceeded = 4,    // "target capacity exceeded"
  kIgnored = 5,             // no connection, or it already failed: post nothing
};

// A target as the worker keeps it, keyed by its `target_id`.
struct TargetRecord {
  std::string receiver_id;
  std::uint64_t source_epoch = 0;
  std::uint64_t sequence = 0;
  double longitude = 0;
  double latitude = 0;
  float altitude_m = 0;
  float heading_deg = 0;
  std::uint64_t received_at_ms = 0;
};

// The decision on a page's confirmation of an update.
struct AckAction {
  enum Kind : int { kNone = 0, kSend = 1, kClose = 2 };
  Kind kind = kNone;
  std::string_view text;  // kSend: the decimal sequence to send; valid until the next call
};

struct TargetEntry {
  std::string id;  // target_id
  TargetRecord record;
};

class TelemetryCore {
 public:
  // Sorted by id, each id once. std::string orders bytes as unsigned char, so "A10" sorts before "A9". A sorted
  // vector rather than a tree: a snapshot is one sort of an index (no allocation per target), and the deltas that
  // only move known targets update in place.
  using Table = std::vector<TargetEntry>;

  // Starts a new connection: empty table, no epoch, and no pending acknowledgement (confirmations of updates from
  // an earlier connection are ignored).
  void connect();

  // One binary message of the current connection. After kPosted the accessors below describe the update and a
  // confirmation of its sequence is pending. After any error the connection is failed and later messages are
  // kIgnored until the next connect().
  ApplyResult apply(std::string_view message);

  // The page's confirmation, carrying the update's sequence as the page received it (a JS number). Nothing is
  // pending: kNone. Equal to the pending sequence: kSend with its exact decimal text. Otherwise: kClose. Either
  // way the pending confirmation is used up.
  AckAction acknowledge(double sequence);

  // ---- the last posted update ----
  // kPositionStride values per target, in table order.
  const std::vector<double>& positions() const { return positions_; }
  std::uint64_t sequence() const { return sequence_; }
  // Largest server_time_ms - received_at_ms over all targets, each floored at 0; 0 for an empty table.
  std::uint64_t server_age_ms() const { return server_age_ms_; }
  // Each target's server_time_ms - received_at_ms in ms, floored at 0, in table order.
  const std::vector<double>& ages() const { return ages_; }
  // The station's clock (Unix ms) when it built the last update.
  std::uint64_t server_time_ms() const { return server_time_ms_; }
  // Whether the set of ids changed, so the update carries `ids`.
  bool ids_changed() const { return ids_changed_; }
  // When ids_changed(): every id in table order, back to back as UTF-8, and the end of each id counted in UTF-16
  // code units within the decoded text (so the glue decodes the text once and slices it).
  const std::string& ids_text() const { return ids_text_; }
  const std::vector<std::uint32_t>& ids_utf16_ends() const { return ids_utf16_ends_; }

  const Table& table() const { return table_; }

  // Rebuilds ids_text() and ids_utf16_ends() for the whole table, as if the set of ids had changed: for a page that
  // missed updates and is sent the current table once.
  void describe_all_ids();

 private:
  ApplyResult fail(ApplyResult result);
  bool apply_snapshot(realtime::RealtimeUpdate& update);
  bool apply_delta(realtime::RealtimeUpdate& update);
  void build_outputs(std::uint64_t server_time_ms);
  void build_ids();

  // Connection state, replaced by connect().
  bool open_ = false;
  std::optional<std::uint64_t> epoch_;
  std::uint64_t sequence_ = 0;
  Table table_;

  // The pending confirmation (the socket it belongs to is the glue's).
  bool ack_pending_ = false;
  std::uint64_t ack_sequence_ = 0;
  std::string ack_text_;

  // Outputs of the last posted update; the decoded message and scratch space (kept to reuse their storage).
  realtime::RealtimeUpdate update_;
  std::vector<std::uint32_t> order_;
  Table scratch_;
  std::vector<double> positions_;
  std::uint64_t server_age_ms_ = 0;
  std::vector<double> ages_;
  std::uint64_t server_time_ms_ = 0;
  bool ids_changed_ = false;
  std::string ids_text_;
  std::vector<std::uint32_t> ids_utf16_ends_;
};

}  // namespace vantor::worker
