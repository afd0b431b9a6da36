// The registry's side of the HTTP frame: the requests no route took, the replies the registry hands back, the
// builders of those replies, and the handler interface the frame is given at start-up. Free of Beast.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/owned_file.h"
#include "store/api_error.h"

namespace vantor::records {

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
  std::shared_ptr<platform::OwnedFile> file;
};

// A response, or the error the frame turns into a status: BadRequest 400, NotFound 404, Internal 500 (logged).
using RegistryReply = store::Result<RegistryResponse>;

// Compact JSON, non-ASCII written as UTF-8.
std::string to_compact_json(const nlohmann::json& value);

// Status 200 (or `status`), "content-type: application/json", compact body.
RegistryResponse json_response(const nlohmann::json& value, unsigned status = 200);

// A content-disposition value (RFC 6266): "attachment; filename=\"NAME\"" for a name of visible ASCII without '"'
// or '\\'; any other name goes into RFC 5987's "filename*=UTF-8''" (percent-encoded UTF-8), after a filename of
// `ascii_fallback` for clients that read only that (its unquotable characters replaced by '_').
std::string attachment_disposition(std::string_view name, std::string_view ascii_fallback);

// The one builder of non-JSON replies: status 200, the content type, a content-disposition of
// attachment_disposition(NAME, NAME) when an attachment name is given (left out when the name holds a control
// character), and "content-security-policy" when a policy is given.
// REQUIRES: content_type and policy are visible ASCII (they are constants).
RegistryResponse content_response(std::string_view content_type, std::string body,
                                  std::optional<std::string_view> attachment_name = std::nullopt,
                                  std::optional<std::string_view> policy = std::nullopt);

// What the HTTP frame knows of the registry: every request no route of the table took goes here. The frame runs the
// guard and the body checks with these rules first. Must outlive the frame's io_context. Thread-safe.
class RegistryHandler {
 public:
  virtual ~RegistryHandler() = default;
  // The paths a page of another origin may reach; every other path answers such a page 403.
  virtual bool open_to_other_origins(std::string_view path) const = 0;
  // The paths whose POST may come without a body; every other POST and PATCH body must be JSON.
  virtual bool allows_empty_body(std::string_view path) const = 0;
  // Answers one request that passed the guard and the body checks. Runs on the caller's executor.
  virtual boost::asio::awaitable<RegistryReply> answer(RegistryRequest request) = 0;
  // The shutdown's grace is over: work that has not started never runs and answers "数据库线程已停止". Any thread.
  virtual void refuse_queued() = 0;
};

}  // namespace vantor::records
