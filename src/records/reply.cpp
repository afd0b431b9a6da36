#include "records/reply.h"

#include <cassert>

#include "common/text.h"

namespace vantor::records {
namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  return false;
}

}  // namespace

std::string to_compact_json(const nlohmann::json& value) {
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
  if (attachment_name && !has_control(*attachment_name))
    r.headers.emplace_back("content-disposition", "attachment; filename=\"" + std::string(*attachment_name) + "\"");
  if (policy) {
    assert(is_visible_ascii(*policy));
    r.headers.emplace_back("content-security-policy", std::string(*policy));
  }
  r.body = std::move(body);
  return r;
}

}  // namespace vantor::records
