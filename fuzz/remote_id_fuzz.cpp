// The "remote-id" format as the receiver decodes a line: the line reader, the hex text, the payload forms (messages,
// packs, prefixes), every message decoder and the per-transmitter tracker. Properties: a well-formed line decodes
// exactly when its payload does; a payload that decodes holds 1-9 messages and exactly the bytes its layout says;
// the line reader agrees with a general JSON parser on what parses and on the fields it reads; every observation is
// valid apart from the id rule, ordered after the previous one, and named after a transmitter
// the tracker serves details for; the details JSON dumps (valid UTF-8) and names that transmitter.
//
// Input: byte 0 picks the mode. Even: the rest is records of [transmitter byte][length byte][payload], each sent as
// one line {"source","data"} from one of four transmitters, the clock moving on by (transmitter byte >> 2) seconds
// first, so that ids are learnt, renamed and forgotten. Odd: the rest is text, cut into lines as a UDP datagram is.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "realtime/observation.h"
#include "remote_id.h"

using namespace vantor;
using namespace vantor::receiver;

namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0x0F]);
  }
  return s;
}

// The decoder's own length rule, restated from the layout.
void check_payload(std::span<const std::uint8_t> p) {
  std::vector<rid::Message> messages;
  if (!rid::decode_payload(p, messages)) return;
  FUZZ_CHECK(messages.size() >= 1 && messages.size() <= rid::kMaxPackMessages);
  std::size_t prefix = 0;
  if (p.size() >= 5 && p[0] == 0xFA && p[1] == 0x0B && p[2] == 0xBC && p[3] == 0x0D) prefix = 5;
  else if (p[0] == 0x0D) prefix = 2;
  const std::size_t body = p.size() - prefix;
  FUZZ_CHECK(body == messages.size() * rid::kMessageSize || body == 3 + messages.size() * rid::kMessageSize);
  for (const auto& m : messages) {
    if (const auto* l = std::get_if<rid::Location>(&m)) {
      FUZZ_CHECK(l->latitude.has_value() == l->longitude.has_value());
      if (l->direction_deg) FUZZ_CHECK(*l->direction_deg >= 0 && *l->direction_deg < 360);
    }
  }
}

// The line reader against a general JSON parser: a line it accepts parses, to an object holding the same fields; a
// line that does not parse it refuses. (The parser ends its input at a NUL byte; the reader refuses every NUL.)
void check_against_json(std::string_view text, bool accepted, const rid::FrameLine& line) {
  const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    FUZZ_CHECK(!accepted);
    return;
  }
  if (!accepted) return;
  FUZZ_CHECK(j.is_object());
  FUZZ_CHECK(j.at("source") == line.source && j.at("data") == line.data);
  FUZZ_CHECK(j.contains("rssi") == line.rssi.has_value() && (!line.rssi || j.at("rssi") == *line.rssi));
  FUZZ_CHECK(j.contains("receiver") == line.receiver.has_value() &&
             (!line.receiver || j.at("receiver") == *line.receiver));
}

// One line as the receiver decodes it; true when it is a decoded frame.
bool decode_line(rid::Tracker& tracker, std::string_view text, std::uint64_t now_ms,
                 std::vector<realtime::Observation>& out) {
  rid::FrameLine line;
  rid::PayloadBuffer buffer;
  std::vector<rid::Message> messages;
  const bool read = rid::read_frame_line(text, line);
  check_against_json(text, read, line);
  if (!read) return false;
  const auto payload = rid::parse_hex(line.data, buffer);
  if (!payload || !rid::decode_payload(*payload, messages)) return false;
  const std::size_t before = out.size();
  const auto outcome = tracker.add(line, messages, now_ms, out);
  if (outcome.refused) return false;
  for (std::size_t i = before; i < out.size(); ++i) {
    const auto& o = out[i];
    // Everything but the id rule holds by construction; the id is the transmitter's current one.
    auto probe = o;
    probe.target_id = "x";
    FUZZ_CHECK(realtime::is_valid(probe));
    const auto details = tracker.details(o.target_id);
    FUZZ_CHECK(details && details->source == line.source);
    if (i > 0) FUZZ_CHECK(o.sequence > out[i - 1].sequence);
  }
  return true;
}

void check_details(const rid::Tracker& tracker, const std::vector<realtime::Observation>& out) {
  for (const auto& o : out) {
    const auto details = tracker.details(o.target_id);
    if (!details) continue;  // renamed since
    FUZZ_CHECK(details->uas_id == o.target_id);
    std::string text;
    try {
      text = rid::details_to_json(*details).dump();
    } catch (...) {
      FUZZ_CHECK(!"details JSON does not dump");
    }
    FUZZ_CHECK(text.find(R"("source":")" + details->source + '"') != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  rid::Tracker tracker(5);
  std::uint64_t now = 1'700'000'000'000;
  std::vector<realtime::Observation> out;
  if (data[0] % 2 == 0) {
    std::size_t i = 1;
    while (i + 2 <= size) {
      const std::uint8_t who = data[i];
      const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
      const std::span<const std::uint8_t> payload(data + i + 2, n);
      i += 2 + n;
      check_payload(payload);
      now += static_cast<std::uint64_t>(who >> 2) * 1000;
      const std::string text = R"({"source":"tx)" + std::to_string(who & 3) + R"(","data":")" + hex(payload) + R"("})";
      std::vector<rid::Message> messages;
      FUZZ_CHECK(decode_line(tracker, text, now, out) == rid::decode_payload(payload, messages));
    }
  } else {
    rid::for_each_datagram_line(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                                [&](std::string_view line) { decode_line(tracker, line, now, out); });
  }
  check_details(tracker, out);
  return 0;
}
