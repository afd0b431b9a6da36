/*
 * Answers the realtime endpoints with plain status-and-body values and limits the number of stream
 * sessions. Each handler refuses a wrong origin first, holds the table's lock only for in-memory
 * work, and builds its JSON after the lock is released. A damaged table gives 503. Ingest decodes
 * and validates before it locks, so a batch refused there leaves the table untouched.
 */
#include "realtime/service.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "realtime/json_forms.h"
#include "realtime/wire.h"

namespace vantor::realtime {

bool RealtimeState::try_reserve_session() {
  unsigned n = sessions_.load(std::memory_order_acquire);
  // A failed exchange reloads n, so the limit is tested again against the current count. If two
  // threads compete for the last slot, one exchange succeeds and the other thread then finds the
  // limit reached.
  do {
    if (n >= kMaxSessions) return false;
  } while (!sessions_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

std::optional<SessionReservation> SessionReservation::take(RealtimeState& state) {
  if (!state.try_reserve_session()) return std::nullopt;
  return SessionReservation(state);
}

bool is_ack_for(std::string_view text, std::uint64_t sequence) {
  // 24 bytes hold the 20 digits of the largest 64-bit value. The comparison is exact: for sequence
  // 7, neither 07 nor a 7 followed by a newline matches.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, sequence);
  return text == std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

std::optional<IngestEncoding> ingest_encoding(std::optional<std::string_view> content_type) {
  if (!content_type || !is_visible_ascii(*content_type)) return std::nullopt;
  // Parameters are cut off at the semicolon; without one, find returns npos and substr keeps the
  // whole value.
  const std::string_view media = trim_ascii_space(content_type->substr(0, content_type->find(';')));
  if (media == "application/octet-stream") return IngestEncoding::Binary;
  if (media == "application/json") return IngestEncoding::Json;
  return std::nullopt;
}

EndpointReply handle_status(RealtimeState& state, bool origin_ok) {
  if (!origin_ok) return {403, {}};
  RealtimeMetrics m;
  {
    auto access = state.table.lock();
    if (!access) return {503, {}};
    m = access->metrics();
  }
  nlohmann::ordered_json j;
  j["mode"] = state.simulation_api ? "synthetic-input-enabled" : "receiver-input";
  j["metrics"] = metrics_to_json(m);
  j["clients"] = state.sessions();
  j["maxClients"] = kMaxSessions;
  j["ttlMs"] = kTargetTtlMs;
  j["pushIntervalMs"] = kPushInterval.count();
  j["ackTimeoutMs"] = kAckWait.count();
  if (state.history_status) j["history"] = state.history_status();
  return {200, j.dump()};
}

EndpointReply handle_snapshot(RealtimeState& state, bool origin_ok) {
  if (!origin_ok) return {403, {}};
  std::optional<RealtimeUpdate> update;
  {
    auto access = state.table.lock();
    if (!access) return {503, {}};
    // With no starting sequence given, the result is a full snapshot, not a delta.
    update = access->build_update(std::nullopt, state.table.clock().now_ms());
  }
  if (!update) return {503, {}};  // the build failed and damaged the table
  return {200, update_to_json(*update)};
}

EndpointReply handle_ingest(RealtimeState& state, bool origin_ok, std::optional<std::string_view> content_type,
                            std::string_view body) {
  if (!origin_ok) return {403, {}};
  if (!state.simulation_api) return {403, error_json(kIngestDisabledMessage)};
  const auto encoding = ingest_encoding(content_type);
  if (!encoding) return {415, {}};
  if (body.size() > kIngestBodyLimit) return {413, {}};

  std::vector<Observation> batch;
  if (*encoding == IngestEncoding::Binary) {
    if (!wire::decode_observations(body, batch)) return {400, {}};
  } else {
    auto parsed = parse_observation_array_json(body);
    if (!parsed) return {400, {}};
    batch = std::move(*parsed);
  }
  if (batch.empty() || batch.size() > kMaxBatch) return {400, error_json(kInvalidBatchMessage)};
  // One invalid observation refuses the whole batch, where apply_batch would count it as rejected
  // and go on.
  for (const auto& o : batch) {
    if (!is_valid(o)) return {400, error_json(kInvalidBatchMessage)};
  }

  std::size_t accepted;
  RealtimeMetrics m;
  {
    auto access = state.table.lock();
    if (!access) return {503, {}};
    // The origin defaults to Other, so these observations are not forwarded to other stations.
    accepted = access->apply_batch(batch, state.table.clock().now_ms());
    // A failed apply marks the table damaged instead of throwing, so the accepted count may be
    // used only after this test.
    if (access->damaged()) return {503, {}};
    m = access->metrics();
  }
  nlohmann::ordered_json j;
  j["accepted"] = accepted;
  j["metrics"] = metrics_to_json(m);
  return {200, j.dump()};
}

}  // namespace vantor::realtime
