// The JSON forms of observations (input) and of updates and metrics (output).
//
// Input rules: an observation is an object with the eight field names as keys (all required, a repeated key is an
// error, other keys are ignored) or an array of exactly eight elements in field order. `source_epoch` and
// `sequence` must be JSON integers in 0..2^64-1; the coordinates are any JSON numbers, `altitude_m` and
// `heading_deg` narrowed to 32 bits (see narrow_to_f32). Nesting deeper than kMaxJsonDepth is an error. These
// readers only decode: validation (is_valid) is the caller's next step.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "realtime/observation.h"
#include "realtime/target_table.h"

namespace vantor::realtime {

// Exactly one observation (object or eight-element array), surrounded by optional JSON white space.
std::optional<Observation> parse_observation_json(std::string_view text);

// A JSON array whose elements are observations (each an object or an eight-element array).
std::optional<std::vector<Observation>> parse_observation_array_json(std::string_view text);

// A receiver's JSON frame: an array of observations, or failing that one observation (a batch of one).
std::optional<std::vector<Observation>> parse_observation_frame_json(std::string_view text);

// {"version":..,"epoch":..,"sequence":..,"snapshot":..,"server_time_ms":..,"targets":[{"observation":{eight
// fields in order},"received_at_ms":..}],"removed":[..]}; compact; floats in the shortest form that reads back to
// the same double (longitude, latitude) or float (altitude_m, heading_deg).
std::string update_to_json(const RealtimeUpdate& u);

// {"active_targets":..,"accepted":..,"stale":..,"rejected":..,"expired":..,"capacity":..,"sequence":..}
nlohmann::ordered_json metrics_to_json(const RealtimeMetrics& m);

}  // namespace vantor::realtime
