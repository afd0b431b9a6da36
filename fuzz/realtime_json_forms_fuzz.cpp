// The JSON observation forms that ingest and the receiver's json-lines share: one observation (object or
// eight-element array), an array of observations, and a receiver frame (array, or failing that one observation).
// Properties: the three readers agree with each other, and a decoded observation written back as JSON (object
// and array form) reads as the same observation.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.h"
#include "realtime/json_forms.h"

using namespace vantor::realtime;

namespace {

bool finite(const Observation& o) {
  return std::isfinite(o.longitude) && std::isfinite(o.latitude) && std::isfinite(o.altitude_m) &&
         std::isfinite(o.heading_deg);
}

void check_round_trip(const Observation& o) {
  if (!finite(o)) return;  // JSON has no infinity to write back
  const nlohmann::json object = {{"target_id", o.target_id},   {"receiver_id", o.receiver_id},
                                 {"source_epoch", o.source_epoch}, {"sequence", o.sequence},
                                 {"longitude", o.longitude},   {"latitude", o.latitude},
                                 {"altitude_m", o.altitude_m}, {"heading_deg", o.heading_deg}};
  const auto back = parse_observation_json(object.dump());
  FUZZ_CHECK(back && *back == o);
  nlohmann::json array = nlohmann::json::array();
  for (const char* k : {"target_id", "receiver_id", "source_epoch", "sequence", "longitude", "latitude",
                        "altitude_m", "heading_deg"})
    array.push_back(object[k]);
  const auto back_array = parse_observation_json(array.dump());
  FUZZ_CHECK(back_array && *back_array == o);
  (void)is_valid(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto one = parse_observation_json(text);
  const auto many = parse_observation_array_json(text);
  const auto frame = parse_observation_frame_json(text);

  // Never both: one observation in array form holds scalars, an array of observations only containers.
  FUZZ_CHECK(!(one && many));
  if (many) {
    FUZZ_CHECK(frame && *frame == *many);
  } else if (one) {
    FUZZ_CHECK(frame && frame->size() == 1 && frame->front() == *one);
  } else {
    FUZZ_CHECK(!frame);
  }
  if (one) check_round_trip(*one);
  if (many)
    for (const auto& o : *many) check_round_trip(o);
  return 0;
}
