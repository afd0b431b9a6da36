// Builders for registry replies. Free of Beast, so the database thread's handlers can use them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/registry_request.h"

namespace vantor::http {

// Compact JSON, non-ASCII written as UTF-8.
std::string to_compact_json(const nlohmann::json& value);

// Status 200 (or `status`), "content-type: application/json", compact body.
store::RegistryResponse json_response(const nlohmann::json& value, unsigned status = 200);

// The one builder of non-JSON replies: status 200, the content type, "content-disposition:
// attachment; filename=\"NAME\"" when an attachment name is given (left out when the name holds a control
// character), and "content-security-policy" when a policy is given.
// REQUIRES: content_type and policy are visible ASCII (they are constants).
store::RegistryResponse content_response(std::string_view content_type, std::string body,
                                         std::optional<std::string_view> attachment_name = std::nullopt,
                                         std::optional<std::string_view> policy = std::nullopt);

// {"error": message}
std::string error_envelope(std::string_view message);

}  // namespace vantor::http
