// The realtime endpoints' state, constants and request logic, free of Beast so it can be tested directly.
// routes.h wraps these into the HTTP route table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "realtime/target_table.h"

namespace vantor::realtime {

// Stream constants (also published by the status endpoint).
inline constexpr unsigned kMaxSessions = 4;
inline constexpr std::chrono::milliseconds kPushInterval{20};
inline constexpr std::chrono::milliseconds kSendLimit{200};
inline constexpr std::chrono::milliseconds kAckWait{1000};
inline constexpr std::chrono::milliseconds kCloseLimit{100};
inline constexpr std::size_t kIncomingLimit = 1024;  // largest client message and frame

// Synthetic input limits.
inline constexpr std::size_t kIngestBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxBatch = 4096;

inline constexpr std::string_view kIngestDisabledMessage =
    "synthetic input disabled; start with --simulation-api for isolated tests";
inline constexpr std::string_view kInvalidBatchMessage = "invalid synthetic batch; maximum 4096 observations";

// What the realtime routes share. Created once at start-up; outlives the HTTP service and every session.
class RealtimeState {
 public:
  RealtimeState(TargetTable& table, bool simulation_api) : table(table), simulation_api(simulation_api) {}

  TargetTable& table;
  const bool simulation_api;  // --simulation-api, fixed for the life of the process
  // The status's `history` member ("recording" / "paused: {reason}"); absent when unset. Set before serving; any
  // thread may call it.
  std::function<std::string()> history_status;

  // Reserves one of kMaxSessions session slots; false when all are taken. Any thread.
  bool try_reserve_session();
  void release_session() { sessions_.fetch_sub(1, std::memory_order_acq_rel); }
  unsigned sessions() const { return sessions_.load(std::memory_order_acquire); }

 private:
  std::atomic<unsigned> sessions_{0};
};

// A session slot, released when destroyed (whether or not the upgrade ever completed).
class SessionReservation {
 public:
  static std::optional<SessionReservation> take(RealtimeState& state);
  SessionReservation(SessionReservation&& o) noexcept : state_(o.state_) { o.state_ = nullptr; }
  SessionReservation& operator=(SessionReservation&&) = delete;
  ~SessionReservation() {
    if (state_) state_->release_session();
  }

 private:
  explicit SessionReservation(RealtimeState& s) : state_(&s) {}
  RealtimeState* state_;
};

// True when `text` is exactly the decimal form of `sequence`: ASCII digits, no sign, no leading zero, no spaces.
bool is_ack_for(std::string_view text, std::uint64_t sequence);

// A reply of the realtime endpoints: status and body; a non-empty body is JSON.
struct EndpointReply {
  unsigned status = 200;
  std::string body;

  bool operator==(const EndpointReply&) const = default;
};

// GET /api/realtime/status and /api/realtime/snapshot. `origin_ok` is the realtime origin check's verdict.
EndpointReply handle_status(RealtimeState& state, bool origin_ok);
EndpointReply handle_snapshot(RealtimeState& state, bool origin_ok);

// POST /api/realtime/ingest. `content_type` is the first content-type header's raw value (nullopt when absent);
// `body` is the whole body as read within the route's limit. Checks run in this order: origin (403), switch (403
// with message), content type (415), size (413), decoding (400), batch rules (400 with message), damaged table
// (503), then the batch is applied under one lock hold with one timestamp.
EndpointReply handle_ingest(RealtimeState& state, bool origin_ok, std::optional<std::string_view> content_type,
                            std::string_view body);

enum class IngestEncoding { Binary, Json };

// The media type part of a content-type value: before the first ';', trimmed, compared byte for byte.
// A value that is not visible ASCII counts as absent.
std::optional<IngestEncoding> ingest_encoding(std::optional<std::string_view> content_type);

}  // namespace vantor::realtime
