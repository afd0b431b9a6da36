// The observation record, the live-table entry and the stream's update message, with the validation rule.
// Free of Boost, exceptions and iostreams: the browser worker compiles this code to WebAssembly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor::realtime {

// One report of one target by one receiver. Field order is the order of every serialised form.
struct Observation {
  std::string target_id;    // 1-64 bytes of A-Z a-z 0-9 - _; the table key
  std::string receiver_id;  // same rule
  std::uint64_t source_epoch = 0;  // major part of the sender's ordering key
  std::uint64_t sequence = 0;      // minor part
  double longitude = 0;            // degrees, -180..180
  double latitude = 0;             // degrees, -90..90
  float altitude_m = 0;            // metres, -1000..100000
  float heading_deg = 0;           // degrees, 0 <= h < 360

  bool operator==(const Observation&) const = default;
};

// The latest accepted observation of a target and the station time (ms since 1970 UTC) it was accepted.
struct TrackedTarget {
  Observation observation;
  std::uint64_t received_at_ms = 0;

  bool operator==(const TrackedTarget&) const = default;
};

// A snapshot (whole table, `removed` empty) or a delta since a client's sequence.
struct RealtimeUpdate {
  static constexpr std::uint16_t kVersion = 1;

  std::uint16_t version = kVersion;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  bool snapshot = false;
  std::uint64_t server_time_ms = 0;
  std::vector<TrackedTarget> targets;
  std::vector<std::string> removed;

  bool operator==(const RealtimeUpdate&) const = default;
};

inline constexpr std::size_t kMaxIdBytes = 64;

// All eight field rules, checked in field order; NaN and infinities are invalid.
bool is_valid(const Observation& o);

// The narrowing of a JSON number to a 32-bit field: round to nearest, and a magnitude beyond the largest float
// becomes an infinity of the same sign (which validation then refuses). NaN stays NaN.
float narrow_to_f32(double value);

}  // namespace vantor::realtime
