// What the registry service hands over to the frame, and the builders of its replies. Free of Beast.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/owned_file.h"
#include "store/api_error.h"

namespace vantor::http {

// A request no route of the table took, after the registry's guard and body checks.
struct RegistryRequest {
  std::string method;                        // "GET", "POST", ...; extension methods verbatim
  std::string path;                          // raw path without the query; "/" when empty
  std::map<std::string, std::string> query;  // decoded; last value of a repeated name wins
  std::optional<nlohmann::json> body;        // POST/PATCH only; none for an empty retry body
};

// A complete response. Header names are lower-case.
struct RegistryResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's content instead of `body`, read from offset 0 (streamed, never read into
  // memory at once). Carries the exports, built in unlinked temporary files.
  std::shared_ptr<OwnedFile> file;
};

// A response, or the error the frame turns into a status: BadRequest 400, NotFound 404, Internal 500 (logged).
using RegistryReply = store::Result<RegistryResponse>;

// Compact JSON, non-ASCII written as UTF-8.
std::string to_compact_json(const nlohmann::json& value);

// Status 200 (or `status`), "content-type: application/json", compact body.
RegistryResponse json_response(const nlohmann::json& value, unsigned status = 200);

// The one builder of non-JSON replies: status 200, the content type, "content-disposition:
// attachment; filename=\"NAME\"" when an attachment name is given (left out when the name holds a control
// character), and "content-security-policy" when a policy is given.
// REQUIRES: content_type and policy are visible ASCII (they are constants).
RegistryResponse content_response(std::string_view content_type, std::string body,
                                  std::optional<std::string_view> attachment_name = std::nullopt,
                                  std::optional<std::string_view> policy = std::nullopt);

}  // namespace vantor::http
