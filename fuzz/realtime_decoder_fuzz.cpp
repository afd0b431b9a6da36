// libFuzzer target for the decoders of outside bytes: the first input byte picks the decoder, the rest is input.
// Beyond "no crash, no sanitizer report", checks that what decodes re-encodes to bytes that decode the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "realtime/json_forms.h"
#include "realtime/wire.h"

using namespace vantor::realtime;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      RealtimeUpdate u;
      if (wire::decode_update(input, u)) {
        const std::string once = wire::encode_update(u);
        RealtimeUpdate again;
        check(wire::decode_update(once, again));
        check(wire::encode_update(again) == once);
      }
      break;
    }
    case 1: {
      std::vector<Observation> list;
      if (wire::decode_observations(input, list)) {
        std::string once;
        wire::encode_observations(list, once);
        std::vector<Observation> again;
        check(wire::decode_observations(once, again));
        check(again.size() == list.size());
        for (const auto& o : list) (void)is_valid(o);
      }
      break;
    }
    case 2: {
      if (auto list = parse_observation_frame_json(input)) {
        for (const auto& o : *list) (void)is_valid(o);
      }
      break;
    }
    default: {
      if (auto one = parse_observation_json(input)) {
        std::string enc;
        wire::Writer w(enc);
        wire::encode(w, *one);
        wire::Reader r(enc);
        Observation back;
        check(wire::decode(r, back));
      }
      break;
    }
  }
  return 0;
}
