/*
 * Maps three HTTP paths onto MapService::State: the status text, the prepare job and single tiles.
 * Requests from a foreign origin are refused before the state is used; the status and the start of
 * a job then run on the blocking pool, while a tile lookup is awaited as its own coroutine.
 * Results become responses through bare or json_reply, and a tile's bytes travel by the route
 * context instead of the response body. The handlers keep a reference to the state, so the
 * MapService must outlive the routes.
 */
#include <boost/beast/http/field.hpp>
#include <exception>
#include <utility>

#include "common/json.h"
#include "maps/maps.h"
#include "maps/routes.h"
#include "state.h"

namespace vantor::maps {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// The framework's default request-body limit; both routes are GET and read no body.
constexpr std::size_t kMapBodyLimit = 2 * http::kMiB;

// Status and version alone, with an empty body: the form of the 400, 403 and 500 replies to a tile
// request. Other replies start from it and add their headers.
http::Response bare(unsigned status, unsigned version) {
  return http::Response{static_cast<bhttp::status>(status), version};
}

// The address is checked before the origin, so an unknown layer asked for by a foreign page gets
// 400, not 403. A request refused by either check never reaches serve_tile and so does not change
// its counts.
asio::awaitable<http::Response> tile_response(MapService::State& state, http::RouteContext& ctx) {
  const unsigned version = ctx.request.version();
  const auto address = tile_address(ctx.params);
  if (!address) co_return bare(400, version);
  if (!http::local_origin_ok(ctx.request)) co_return bare(403, version);
  TileReply reply = co_await state.serve_tile(*address);
  auto res = bare(reply.status, version);
  // Absence must not be cached: an offline file added later has to be found by the next request. A
  // tile that was found may be reused for 300 s.
  if (!reply.tile) {
    res.set(bhttp::field::cache_control, "no-store");
    co_return res;
  }
  res.set(bhttp::field::content_type, reply.tile->content_type);
  res.set(bhttp::field::cache_control, "public, max-age=300");
  res.set("x-map-source", reply.source);
  // The bytes are handed over before the move, because reply.tile cannot be used after it.
  // body_owner then holds the tile while the response is sent.
  ctx.shared_body = reply.tile->bytes;
  ctx.body_owner = std::move(reply.tile);
  co_return res;
}

// `body` is JSON text that is already serialized. Counters and progress change between requests,
// so no-store makes each poll reach the station.
http::Response json_reply(unsigned status, unsigned version, const std::string& body) {
  auto res = bare(status, version);
  res.set(bhttp::field::content_type, "application/json");
  res.set(bhttp::field::cache_control, "no-store");
  res.body() = body;
  return res;
}

// The request body of POST "/api/maps/prepare": the five numbers, zooms whole and not negative.
std::optional<PrepareRequest> read_prepare_request(std::string_view body) {
  // A field given twice, as in {"west":1,"west":2}, is refused rather than one value being picked
  // silently. A parse failure leaves `j` null.
  auto parsed = parse_json(body, {.reject_duplicate_keys = true});
  auto* j = std::get_if<nlohmann::json>(&parsed);
  if (!j || !j->is_object()) return std::nullopt;
  const auto number = [&](const char* name) -> std::optional<double> {
    const auto it = j->find(name);
    if (it == j->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto zoom = [&](const char* name) -> std::optional<unsigned> {
    const auto it = j->find(name);
    // The parsed JSON does not hold -1, 1.5 or 2.0 as unsigned numbers, so they are refused. The
    // limit is tested on 64 bits before narrowing: 4294967297 would otherwise become zoom 1. Zoom
    // 19 passes, so that check_prepare_request can refuse it with a message of its own.
    if (it == j->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 255) return std::nullopt;
    return it->get<unsigned>();
  };
  const auto w = number("west"), s = number("south"), e = number("east"), n = number("north");
  const auto lo = zoom("minZoom"), hi = zoom("maxZoom");
  if (!w || !s || !e || !n || !lo || !hi) return std::nullopt;
  return PrepareRequest{{*w, *s, *e, *n}, *lo, *hi};
}

// The prepare routes: the guard, then one of start, progress or cancel.
asio::awaitable<http::Response> prepare_response(MapService::State& state, http::RouteContext& ctx) {
  const unsigned version = ctx.request.version();
  // Ahead of the switch, so a foreign page can neither start or cancel a job nor read its
  // progress.
  if (!http::local_origin_ok(ctx.request)) co_return bare(403, version);
  PrepareJob& job = state.prepare;
  switch (ctx.request.method()) {
    case bhttp::verb::post: {
      const auto request = read_prepare_request(ctx.request.body());
      if (!request)
        co_return json_reply(400, version,
                             error_json("请求无效：需要数字 west、south、east、north 和整数 minZoom、maxZoom"));
      if (auto refusal = check_prepare_request(*request)) co_return json_reply(400, version, error_json(*refusal));
      // The lambda may refer to `request` because this coroutine stays suspended, with its locals
      // alive, until the pool has delivered the result.
      auto started = co_await run_blocking(state.blocking, [&state, &request] {
        if (state.on_blocking) state.on_blocking();
        return state.prepare.start(*request);
      });
      if (auto* refusal = std::get_if<PrepareRefusal>(&started))
        co_return json_reply(refusal->status, version, error_json(refusal->message));
      // 202 rather than 200: the job has only begun, and its end is seen by polling with GET.
      co_return json_reply(202, version, std::get<nlohmann::json>(started).dump());
    }
    case bhttp::verb::delete_:
      // cancel does not wait for the threads, so the 200 can be sent while a fetch is still in
      // hand; the client polls until the state is "idle".
      if (!job.cancel()) co_return json_reply(409, version, error_json("没有正在进行的离线地图准备"));
      co_return json_reply(200, version, job.progress().dump());
    default:
      co_return json_reply(200, version, job.progress().dump());
  }
}

}  // namespace

std::vector<http::Route> map_routes(MapService& maps) {
  MapService::State& state = maps.state();
  std::vector<http::Route> routes;
  routes.push_back({{bhttp::verb::get}, "/api/maps/status", kMapBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      const unsigned version = ctx.request.version();
                      if (!http::local_origin_ok(ctx.request)) co_return bare(403, version);
                      // Listing the offline files reads the disk, hence the pool. The JSON is
                      // turned into text there too.
                      const auto status = co_await run_blocking(state.blocking, [&state] {
                        if (state.on_blocking) state.on_blocking();
                        return state.status_with_files().dump();
                      });
                      co_return json_reply(200, version, status);
                    }});
  routes.push_back({{bhttp::verb::get, bhttp::verb::post, bhttp::verb::delete_}, "/api/maps/prepare", kMapBodyLimit,
                    [&state](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      std::optional<http::Response> res;
                      try {
                        // `res` is declared outside the try so that the normal reply and the 500
                        // leave by the same co_return.
                        res = co_await prepare_response(state, ctx);
                      } catch (const std::exception&) {
                        res = bare(500, ctx.request.version());
                      }
                      co_return res;
                    }});
  // Numbers that do not parse are refused by the parameter check with an "Invalid URL: " text,
  // such as zoom 256. Zoom 19 parses and gets the bare 400 of tile_response.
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
