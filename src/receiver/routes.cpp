/*
 * Builds the HTTP routes that expose one receiver's state and let a client change its
 * configuration. The /api/receiver routes run inside guarded, which checks the origin and turns a
 * handler's standard exceptions into a bare 500; the target details route does both itself. A
 * posted configuration is parsed, merged with the current one, normalised, validated and measured
 * before the receiver saves and applies it, and a failure at any of these checks ends the request.
 * The handlers keep a reference to the receiver, so it must outlive the routes.
 */
#include "receiver/routes.h"

#include <boost/beast/http/field.hpp>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "mqtt/client.h"
#include "records/station.h"

namespace vantor::receiver {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

static_assert(kStationPort == records::kStationPort);

using http::route_reply;

http::Response reply(const http::Request& req, unsigned status) { return route_reply(req, status); }

}  // namespace

http::Response json_reply(const http::Request& req, unsigned status, std::string body) {
  return http::route_json_reply(req, status, std::move(body));
}

http::Response text_reply(const http::Request& req, unsigned status, std::string body) {
  return http::route_text_reply(req, status, std::move(body));
}

http::RouteHandler guarded(GuardedHandler handler) {
  // The coroutine reads handler from the closure and ctx by reference, so both the stored route
  // handler and the context must live until it finishes.
  return [handler = std::move(handler)](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
    const http::Request& req = ctx.request;
    if (!http::local_origin_ok(req)) co_return reply(req, 403);
    std::optional<http::Response> res;
    try {
      // The await must stay inside the try: an exception from the handler's coroutine surfaces
      // here.
      res = co_await handler(req);
    } catch (const std::exception&) {
      res = reply(req, 500);
    }
    co_return res;
  };
}

namespace {

asio::awaitable<http::Response> post_config(Receiver& receiver, const http::Request& req) {
  if (!is_json_content_type(req)) co_return text_reply(req, 415, std::string(kNotJsonContentType));
  bool password_given = false;
  // An empty password could mean left out or sent empty; the flag tells the two apart.
  auto read = read_config(req.body(), &password_given);
  if (auto* err = std::get_if<ConfigReadError>(&read)) {
    // The operator's message only: the detail may hold the JSON library's English text.
    co_return json_reply(req, err->kind == ConfigReadError::Kind::Syntax ? 400 : 422, error_json(err->display));
  }
  ReceiverConfig config = std::get<ReceiverConfig>(std::move(read));
  // The password and the client id are kept when a save leaves them out.
  const ReceiverConfig current = receiver.config();
  if (!password_given) config.password = current.password;
  // The client id has no such flag: an empty one counts as left out, so a post cannot clear a
  // stored id.
  if (config.clientId.empty()) config.clientId = current.clientId;
  // An id is generated only when MQTT has none; it is saved with the configuration, so later posts
  // reuse it.
  if (config.clientId.empty() && config.transport == Transport::Mqtt) config.clientId = mqtt::new_client_id();
  // Runs before validation, the size check and the save so that all three see the stored form: "
  // com7 " is already COM7 by then.
  normalise(config);
  if (auto message = validate(config)) co_return json_reply(req, 400, error_json(*message));
  // Upper-casing can lengthen text (one letter may become three), and a file the next start would not read must not
  // be written: such a configuration is refused like an oversized body.
  if (config_file_text(config).size() > kConfigFileLimit) co_return text_reply(req, 413, "");
  const SaveOutcome outcome = co_await receiver.save_and_apply(config);
  // After a failed save nothing has been applied: the receiver keeps its previous configuration
  // and counters.
  if (!outcome.saved) co_return json_reply(req, 500, error_json(kSaveFailedMessage));
  nlohmann::ordered_json body;
  body["saved"] = true;
  body["config"] = config_to_json(config);
  co_return json_reply(req, 200, body.dump());
}

}  // namespace

std::vector<http::Route> receiver_routes(Receiver& receiver) {
  std::vector<http::Route> routes;
  routes.push_back({{bhttp::verb::get}, "/api/receiver/status", kRouteBodyLimit,
                    guarded([&receiver](const http::Request& req) -> asio::awaitable<http::Response> {
                      co_return json_reply(req, 200,
                                           status_to_json(receiver.status(kStatusCaptureTail)).dump());
                    })});
  routes.push_back({{bhttp::verb::get, bhttp::verb::post}, "/api/receiver/config", kRouteBodyLimit,
                    guarded([&receiver](const http::Request& req) -> asio::awaitable<http::Response> {
                      if (req.method() == bhttp::verb::post) co_return co_await post_config(receiver, req);
                      co_return json_reply(req, 200, config_to_json(receiver.config()).dump());
                    })});
  routes.push_back({{bhttp::verb::get}, "/api/receiver/ports", kRouteBodyLimit,
                    guarded([&receiver](const http::Request& req) -> asio::awaitable<http::Response> {
                      nlohmann::ordered_json body;
                      body["ports"] = co_await receiver.list_ports();
                      co_return json_reply(req, 200, body.dump());
                    })});
  routes.push_back({{bhttp::verb::get}, "/api/receiver/capture", kRouteBodyLimit,
                    guarded([&receiver](const http::Request& req) -> asio::awaitable<http::Response> {
                      co_return json_reply(req, 200, capture_to_json(receiver.status()).dump());
                    })});
  // Served with the realtime routes' origin check: the workspace reads it beside the stream.
  routes.push_back({{bhttp::verb::get}, "/api/realtime/targets/{id}", kRouteBodyLimit,
                    [&receiver](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      const http::Request& req = ctx.request;
                      // The id is in ctx.params, which guarded does not pass on, and guarded would
                      // also refuse a cross-site fetch that this check lets through.
                      if (!http::realtime_origin_ok(req)) co_return reply(req, 403);
                      try {
                        // at() throws if the parameter is missing, and dump() throws on text that
                        // is not valid UTF-8; both end in the 500 below.
                        auto details = receiver.remote_id_details(ctx.params.at(0));
                        if (!details) co_return json_reply(req, 404, error_json(kNoRemoteIdDetailsMessage));
                        co_return json_reply(req, 200, details->dump());
                      } catch (const std::exception&) {
                        co_return reply(req, 500);
                      }
                    }});
  return routes;
}

}  // namespace vantor::receiver
