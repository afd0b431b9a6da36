/*
 * Serves the forwarding settings and status over HTTP as JSON. A POST passes through content type,
 * parsing, field rules and size in that order, each with its own refusal, before the forwarder
 * saves and applies it on the blocking pool. Reads answer directly from the forwarder's copies of
 * its configuration and status.
 */
#include "forward/routes.h"

#include "common/json.h"
#include "receiver/routes.h"

namespace vantor::forward {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using receiver::json_reply;

namespace {

asio::awaitable<http::Response> post_config(Forwarder& forwarder, BlockingPool& blocking, const http::Request& req) {
  if (!receiver::is_json_content_type(req))
    co_return receiver::text_reply(req, 415, std::string(receiver::kNotJsonContentType));
  bool password_given = false;
  auto read = read_config(req.body(), &password_given);
  if (!read) co_return json_reply(req, 422, error_json(kInvalidMessage));
  ForwardConfig config = std::move(*read);
  // Replies never carry the password, so a client that sends settings back cannot include it.
  // Leaving the key out keeps the stored one, while an explicit empty string replaces it.
  if (!password_given) config.password = forwarder.config().password;
  if (auto message = validate(config)) co_return json_reply(req, 400, error_json(*message));
  // Measured on the text that would be written, which includes a password carried over from the
  // stored configuration.
  if (config_file_text(config).size() > kConfigFileLimit) co_return receiver::text_reply(req, 413, "");
  // Writes the file and joins the previous client: blocking work.
  const bool saved =
      co_await run_blocking(blocking, [&forwarder, &config] { return forwarder.save_and_apply(config); });
  if (!saved) co_return json_reply(req, 500, error_json(kSaveFailedMessage));
  nlohmann::ordered_json body;
  body["saved"] = true;
  body["config"] = config_to_json(config);
  co_return json_reply(req, 200, body.dump());
}

}  // namespace

std::vector<http::Route> forward_routes(Forwarder& forwarder, BlockingPool& blocking) {
  std::vector<http::Route> routes;
  routes.push_back({{bhttp::verb::get, bhttp::verb::post}, "/api/forward/config", kRouteBodyLimit,
                    receiver::guarded([&forwarder, &blocking](const http::Request& req)
                                          -> asio::awaitable<http::Response> {
                      // One handler serves both methods of this path; what is not a POST is
                      // answered as a read.
                      if (req.method() == bhttp::verb::post) co_return co_await post_config(forwarder, blocking, req);
                      co_return json_reply(req, 200, config_to_json(forwarder.config()).dump());
                    })});
  routes.push_back({{bhttp::verb::get}, "/api/forward/status", kRouteBodyLimit,
                    receiver::guarded([&forwarder](const http::Request& req) -> asio::awaitable<http::Response> {
                      co_return json_reply(req, 200, status_to_json(forwarder.status()).dump());
                    })});
  return routes;
}

}  // namespace vantor::forward
