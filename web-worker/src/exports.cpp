// The worker module's exports to its script glue (wasm32-wasi reactor; the glue calls _initialize() once).
// Pointers are offsets into the module's linear memory; lengths count elements of the named type. Every pointer
// stays valid until the next call that takes a message or a confirmation (memory may grow then: the glue re-reads
// memory.buffer after each call).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "telemetry_core.h"

#define VW_EXPORT(name) extern "C" __attribute__((export_name(#name)))

namespace {

vantor::worker::TelemetryCore core;
std::vector<char> input;
vantor::worker::AckAction ack;

}  // namespace

// Starts a new connection (empty table, no pending confirmation).
VW_EXPORT(vw_connect) void vw_connect() { core.connect(); }

// Room for a message of `bytes` bytes; the glue copies the message there and calls vw_apply(bytes).
VW_EXPORT(vw_input) char* vw_input(std::size_t bytes) {
  if (input.size() < bytes) input.resize(bytes);
  return input.data();
}

// An ApplyResult value.
VW_EXPORT(vw_apply) int vw_apply(std::size_t bytes) {
  if (bytes > input.size()) return static_cast<int>(vantor::worker::ApplyResult::kInvalidFrame);
  return static_cast<int>(core.apply(std::string_view(input.data(), bytes)));
}

VW_EXPORT(vw_positions) const double* vw_positions() { return core.positions().data(); }
VW_EXPORT(vw_position_count) std::size_t vw_position_count() { return core.positions().size(); }
VW_EXPORT(vw_sequence) double vw_sequence() { return static_cast<double>(core.sequence()); }
VW_EXPORT(vw_server_age_ms) double vw_server_age_ms() { return static_cast<double>(core.server_age_ms()); }
VW_EXPORT(vw_ages) const double* vw_ages() { return core.ages().data(); }
VW_EXPORT(vw_server_time_ms) double vw_server_time_ms() { return static_cast<double>(core.server_time_ms()); }
VW_EXPORT(vw_ids_changed) int vw_ids_changed() { return core.ids_changed() ? 1 : 0; }
VW_EXPORT(vw_ids_text) const char* vw_ids_text() { return core.ids_text().data(); }
VW_EXPORT(vw_ids_text_bytes) std::size_t vw_ids_text_bytes() { return core.ids_text().size(); }
VW_EXPORT(vw_ids_ends) const std::uint32_t* vw_ids_ends() { return core.ids_utf16_ends().data(); }
VW_EXPORT(vw_id_count) std::size_t vw_id_count() { return core.ids_utf16_ends().size(); }
// Makes vw_ids_text/vw_ids_ends/vw_id_count describe every id of the current table.
VW_EXPORT(vw_describe_all_ids) void vw_describe_all_ids() { core.describe_all_ids(); }

// An AckAction kind; after kSend the text is at vw_ack_text() with vw_ack_text_bytes() bytes.
VW_EXPORT(vw_acknowledge) int vw_acknowledge(double sequence) {
  ack = core.acknowledge(sequence);
  return ack.kind;
}
VW_EXPORT(vw_ack_text) const char* vw_ack_text() { return ack.text.data(); }
VW_EXPORT(vw_ack_text_bytes) std::size_t vw_ack_text_bytes() { return ack.text.size(); }
