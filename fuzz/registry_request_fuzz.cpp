// The registry's request path before any database work: the request target's split and query decoding, the
// route table's path parameters, the JSON body rule and the registration and edit field checks, the photo data
// URL, and the base64 and text helpers beneath them. The first input byte picks the door, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "http/request.h"
#include "store/records.h"
#include "store/registry_store.h"
#include "store/writes.h"

using namespace vantor;
using nlohmann::json;

namespace {

// Every route pattern the station serves before the registry service.
constexpr std::string_view kPatterns[] = {
    "/api/maps/status",      "/api/maps/tile/{layer}/{z}/{x}/{y}", "/api/realtime/ingest",
    "/api/realtime/snapshot", "/api/realtime/status",              "/api/realtime/ws",
    "/api/receiver/capture", "/api/receiver/config",               "/api/receiver/ports",
    "/api/receiver/status"};

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

void request_target(std::string_view target) {
  const http::RequestTarget t = http::split_request_target(target);
  FUZZ_CHECK(!t.path.empty());
  FUZZ_CHECK(t.path.find('?') == std::string_view::npos);
  const auto query = http::decode_query(t.query);
  // Decoded names and values are valid UTF-8, and encoding them again decodes to the same map.
  std::string again;
  for (const auto& [name, value] : query) {
    FUZZ_CHECK(is_valid_utf8(name) && is_valid_utf8(value));
    if (!again.empty()) again += '&';
    again += percent_encode(name) + "=" + percent_encode(value);
  }
  FUZZ_CHECK(http::decode_query(again) == query);

  std::vector<std::string> params;
  for (std::string_view pattern : kPatterns) {
    if (!http::match_route(pattern, t.path, params)) continue;
    // The parameters put back into the pattern give the path again, each one a non-empty run without "/".
    std::string rebuilt;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '{') {
        rebuilt += pattern[i];
        continue;
      }
      FUZZ_CHECK(next < params.size());
      FUZZ_CHECK(!params[next].empty() && params[next].find('/') == std::string::npos);
      rebuilt += params[next++];
      i = pattern.find('}', i);
    }
    FUZZ_CHECK(next == params.size());
    FUZZ_CHECK(rebuilt == t.path);
  }
}

void check_photo(const std::optional<store::DecodedPhoto>& photo) {
  if (!photo) return;
  FUZZ_CHECK(!photo->bytes.empty() && photo->bytes.size() <= store::kMaxPhotoBytes);
}

void body(std::string_view text) {
  const auto parsed = http::parse_body_json(text);
  if (!parsed) return;
  if (auto r = store::check_registration(*parsed); r.ok()) {
    const store::Registration& reg = r.value();
    FUZZ_CHECK(store::is_serial_no(reg.serial));
    FUZZ_CHECK(utf16_length(reg.model) <= store::kModelMaxUnits);
    FUZZ_CHECK(utf16_length(reg.owner) <= store::kOwnerMaxUnits);
    FUZZ_CHECK(reg.code.empty() || store::is_uas_code(reg.code));
    FUZZ_CHECK(trim_unicode_space(reg.model) == reg.model && trim_unicode_space(reg.owner) == reg.owner);
    for (const auto& p : reg.photos) check_photo(p);
  }
  if (auto e = store::check_edit(*parsed); e.ok()) {
    const store::RecordEdit& edit = e.value();
    FUZZ_CHECK(parsed->is_object() && !parsed->empty());
    if (edit.model) FUZZ_CHECK(utf16_length(*edit.model) <= store::kModelMaxUnits);
    if (edit.owner) FUZZ_CHECK(utf16_length(*edit.owner) <= store::kOwnerMaxUnits);
    for (std::size_t i = 0; i < 2; ++i) {
      FUZZ_CHECK(!(edit.remove[i] && edit.replace[i]));
      check_photo(edit.replace[i]);
    }
  }
}

void photo_data_url(std::string_view text) {
  const json value = std::string(text);
  auto decoded = store::decode_photo_data_url(value);
  if (!decoded.ok() || !decoded.value()) return;
  const store::DecodedPhoto& photo = *decoded.value();
  check_photo(photo);
  // Only the canonical text decodes, so what decodes is exactly what encoding gives back.
  FUZZ_CHECK("data:" + photo.mime_type + ";base64," + base64_encode(photo.bytes) == text);
}

void base64(std::string_view text) {
  if (auto bytes = base64_decode_canonical(text)) FUZZ_CHECK(base64_encode(*bytes) == text);
  const auto back = base64_decode_canonical(base64_encode(text));
  FUZZ_CHECK(back && *back == text);
}

void text_helpers(std::string_view bytes) {
  const std::string lossy = to_utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(lossy));
  if (is_valid_utf8(bytes)) FUZZ_CHECK(lossy == bytes);
  const std::string_view trimmed = trim_unicode_space(lossy);
  FUZZ_CHECK(trim_unicode_space(trimmed) == trimmed);
  FUZZ_CHECK(utf16_length(trimmed) <= utf16_length(lossy));
  FUZZ_CHECK(utf16_length(lossy) <= lossy.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: request_target(input); break;
    case 1: body(input); break;
    case 2: photo_data_url(input); break;
    case 3: base64(input); break;
    default: text_helpers(input); break;
  }
  return 0;
}
