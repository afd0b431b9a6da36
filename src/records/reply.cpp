#include "records/reply.h"

#include <cassert>

#include "common/text.h"
#include "records/station.h"

namespace vantor::records {
namespace {

bool has_control(std::string_view s) {
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as negative and count as controls. Tab
  // passes here.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

// Visible ASCII that a quoted-string carries as it is.
bool quotable_as_is(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  return true;
}

// `name` with every byte that quotable_as_is refuses replaced by '_' (one per UTF-8 character).
std::string ascii_stand_in(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // Continuation bytes (10xxxxxx) add nothing, so "é" (C3 A9) gives one '_' from its lead byte.
    if ((c & 0xC0) == 0x80) continue;
    out += quotable_as_is(std::string_view(reinterpret_cast<const char*>(&c), 1)) ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace

std::string attachment_disposition(std::string_view name, std::string_view ascii_fallback) {
  std::string out = "attachment; filename=\"";
  if (quotable_as_is(name)) return out + std::string(name) + "\"";
  out += quotable_as_is(ascii_fallback) ? std::string(ascii_fallback) : ascii_stand_in(ascii_fallback);
  out += "\"; filename*=UTF-8''";
  out += percent_encoded(name, "!#$&+-.^_`|~");
  return out;
}

std::string to_compact_json(const nlohmann::json& value) {
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RegistryResponse json_response(const nlohmann::json& value, unsigned status) {
  RegistryResponse r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = to_compact_json(value);
  return r;
}

RegistryResponse content_response(std::string_view content_type, std::string body,
                                         std::optional<std::string_view> attachment_name,
                                         std::optional<std::string_view> policy) {
  assert(is_visible_ascii(content_type));
  RegistryResponse r;
  r.headers.emplace_back("content-type", std::string(content_type));
  // A tab gets this far but is not quotable: "a\tb" gives filename="a_b" and
  // filename*=UTF-8''a%09b.
  if (attachment_name && !has_control(*attachment_name))
    r.headers.emplace_back("content-disposition", attachment_disposition(*attachment_name, *attachment_name));
  if (policy) {
    assert(is_visible_ascii(*policy));
    r.headers.emplace_back("content-security-policy", std::string(*policy));
  }
  r.body = std::move(body);
  return r;
}

}  // namespace vantor::records
