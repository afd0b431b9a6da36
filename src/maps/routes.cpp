#include <boost/beast/http/field.hpp>
#include <exception>
#include <utility>

#include "maps/maps.h"
#include "state.h"

namespace vantor::maps {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The framework's default request-body limit; both routes are GET and read no body.
constexpr std::size_t kMapBodyLimit = 2 * http::kMiB;

http::Response bare(unsigned status, unsigned version) {
  return http::Response{static_cast<bhttp::status>(status), version};
}

asio::awaitable<http::Response> tile_response(MapService::State& state, http::RouteContext& ctx) {
  const unsigned version = ctx.request.version();
  const auto address = tile_address(ctx.params);
  if (!address) co_return bare(400, version);
  if (!http::local_origin_ok(ctx.request)) co_return bare(403, version);
  TileReply reply = co_await state.serve_tile(*address);
  auto res = bare(reply.status, version);
  if (!reply.tile) {
    res.set(bhttp::field::cache_control, "no-store");
    co_return res;
  }
  res.set(bhttp::field::content_type, reply.tile->content_type);
  res.set(bhttp::field::cache_control, "public, max-age=300");
  res.set("x-map-source", reply.source);
  res.body() = std::move(reply.tile->bytes);
  co_return res;
}

}  // namespace

std::vector<http::Route> map_routes(MapService& maps) {
  MapService::State& state = maps.state();
  std::vector<http::Route> routes;
  routes.push_back({{bhttp::verb::get}, "/api/maps/status", kMapBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      const unsigned version = ctx.request.version();
                      if (!http::local_origin_ok(ctx.request)) co_return bare(403, version);
                      auto res = bare(200, version);
                      res.set(bhttp::field::content_type, "application/json");
                      res.set(bhttp::field::cache_control, "no-store");
                      res.body() = state.status().dump();
                      co_return res;
                    }});
  routes.push_back({{bhttp::verb::get}, "/api/maps/tile/{layer}/{z}/{x}/{y}", kMapBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      // No exception leaves the handler; what the lookups cannot report as absence (memory
                      // exhaustion) is a bare 500.
                      std::optional<http::Response> res;
                      try {
                        res = co_await tile_response(state, ctx);
                      } catch (const std::exception&) {
                        res = bare(500, ctx.request.version());
                      }
                      co_return res;
                    },
                    check_tile_params});
  return routes;
}

}  // namespace vantor::maps
