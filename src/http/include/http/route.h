// The route table's vocabulary, shared by every module that serves routes. Includes Beast: only code that
// serves HTTP includes this header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct RouteContext {
  Request& request;                   // the body has been read, within the route's body limit
  boost::beast::tcp_stream& stream;   // a WebSocket handler may move the stream out and take over the connection
  std::vector<std::string> params;    // path parameters, in order, raw (not percent-decoded)
  // A handler may answer with bytes it shares instead of the response's own body: `shared_body` is sent after the
  // response's head as it is, not copied, and `body_owner` keeps it alive until the reply has been written.
  std::string_view shared_body = {};
  std::shared_ptr<const void> body_owner = {};
};

// Returns the response to send, or nullopt when the handler took over the stream (WebSocket upgrade). A handler
// that takes over must run the rest of the connection in its own detached coroutine, so that a graceful shutdown
// does not wait for it.
using RouteHandler = std::function<boost::asio::awaitable<std::optional<Response>>(RouteContext&)>;

// Checks the path parameters against the handler's parameter types: nullopt when they parse, else the reason.
// A refusal is answered by the frame with 400 and a plain-text body "Invalid URL: " + reason.
using ParamCheck = std::function<std::optional<std::string>(const std::vector<std::string>& params)>;

struct Route {
  std::vector<boost::beast::http::verb> methods;  // GET also answers HEAD, without a body
  std::string path;                               // exact, byte for byte; "{name}" segments are parameters
  std::size_t body_limit;                         // request-body bytes the handler may see; more is 413
  RouteHandler handler;
  ParamCheck check_params = {};                   // empty: any non-empty segment is accepted
};

inline constexpr std::size_t kMiB = 1024 * 1024;

// Passes when there is no "origin" header, or its first value is exactly "http://127.0.0.1:8787" or
// "http://localhost:8787" (visible ASCII, 21 bytes). A handler that sees it fail answers 403 with an empty body.
bool realtime_origin_ok(const Request& req);

// realtime_origin_ok, and a present "sec-fetch-site" must be exactly "same-origin" or "none".
bool local_origin_ok(const Request& req);

// Whether the request's content type is a JSON media type: application/json or application/<name>+json, in any
// letter case, parameters allowed. A JSON route answers a request that fails it with 415 and this plain text.
bool is_json_content_type(const Request& req);
inline constexpr std::string_view kNotJsonContentType = "Expected request with `Content-Type: application/json`";

// A route's reply with the request's version: `body` under `content_type` (no content type when empty), a JSON
// body, or a UTF-8 plain-text body.
Response route_reply(const Request& req, unsigned status, std::string_view content_type = {}, std::string body = {});
Response route_json_reply(const Request& req, unsigned status, std::string body);
Response route_text_reply(const Request& req, unsigned status, std::string body);

}  // namespace vantor::http
