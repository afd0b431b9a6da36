/*
 * Builds the four HTTP routes of the realtime API and connects them to the endpoint logic. The
 * status, snapshot and ingest handlers evaluate the origin, call their endpoint function inside
 * guarded and turn the EndpointReply into a response. The WebSocket handler instead checks the
 * upgrade, the origin and the session limit in that order, then gives the connection away to a
 * stream session. The handlers capture state by reference, so it must outlive the returned routes.
 */
#include "realtime/routes.h"

#include <boost/beast/http/field.hpp>
#include <utility>

#include "stream.h"

namespace vantor::realtime {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kRouteBodyLimit = 16 * http::kMiB;

http::Response to_response(const EndpointReply& reply, unsigned version) {
  http::Response res{static_cast<bhttp::status>(reply.status), version};
  // A reply that is only a status code goes out without a content type.
  if (!reply.body.empty()) {
    res.set(bhttp::field::content_type, "application/json");
    res.body() = reply.body;
  }
  return res;
}

// The view points into req, so it is usable only while the request lives unmodified. nullopt means
// the header is absent, which differs from an empty value.
std::optional<std::string_view> first_content_type(const http::Request& req) {
  auto it = req.find(bhttp::field::content_type);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The endpoint logic reports failure as values; this catches what it cannot (memory exhaustion) so that no
// exception leaves the handler.
template <class F>
EndpointReply guarded(F f) {
  try {
    return f();
  } catch (...) {
    return {500, {}};
  }
}

}  // namespace

std::vector<http::Route> realtime_routes(RealtimeState& state) {
  std::vector<http::Route> routes;
  routes.push_back({{bhttp::verb::get}, "/api/realtime/ws", kRouteBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      // Read first, because the request may be moved away below.
                      const unsigned version = ctx.request.version();
                      if (!is_valid_upgrade(ctx.request)) {
                        refuse_upgrade(std::move(ctx.stream), std::move(ctx.request));
                        // The stream has been moved out, so there is no response left for the
                        // caller to send on it.
                        co_return std::nullopt;
                      }
                      if (!http::realtime_origin_ok(ctx.request)) co_return to_response({403, {}}, version);
                      // Taken last, so a request refused for its upgrade or origin never occupies
                      // a session slot. When no slot is free the answer is 429.
                      auto reservation = SessionReservation::take(state);
                      if (!reservation) co_return to_response({429, {}}, version);
                      try {
                        start_stream_session(state, std::move(ctx.stream), std::move(ctx.request),
                                             std::move(*reservation));
                      } catch (...) {
                        // the session never started: its reservation is released, the connection dropped
                      }
                      co_return std::nullopt;
                    }});
  routes.push_back({{bhttp::verb::get}, "/api/realtime/status", kRouteBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      co_return to_response(
                          guarded([&] { return handle_status(state, http::realtime_origin_ok(ctx.request)); }),
                          ctx.request.version());
                    }});
  routes.push_back({{bhttp::verb::get}, "/api/realtime/snapshot", kRouteBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      co_return to_response(
                          guarded([&] { return handle_snapshot(state, http::realtime_origin_ok(ctx.request)); }),
                          ctx.request.version());
                    }});
  routes.push_back({{bhttp::verb::post}, "/api/realtime/ingest", kRouteBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      const auto& req = ctx.request;
                      co_return to_response(guarded([&] {
                                              return handle_ingest(state, http::realtime_origin_ok(req),
                                                                   first_content_type(req), req.body());
                                            }),
                                            req.version());
                    }});
  return routes;
}

}  // namespace vantor::realtime
