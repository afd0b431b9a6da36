/*
 * Connects the history queries to the HTTP service. Each route is a coroutine that checks the
 * origin, decodes the query and waits for a slot, then runs the handler on the blocking pool and
 * turns its ApiReply into a response. The routes differ only in path and handler, and they share
 * one set of slots.
 */
#include "history/routes.h"

#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "common/json.h"
#include "history/api.h"
#include "http/request.h"

namespace vantor::history {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHistoryBodyLimit = 2 * http::kMiB;  // GET routes: no body is read
// How long a query waits for one of the history's blocking-pool slots before it is answered 503.
constexpr std::chrono::seconds kQueryWait{60};

using Handler = ApiReply (*)(HistoryDb&, const Query&);

// Making the format a template argument yields a plain function that fits Handler, a function
// pointer with no room for captured state.
template <TrackFormat F>
ApiReply track_export(HistoryDb& db, const Query& query) {
  return track_export_reply(db, query, F);
}

// Runs on a pool thread. Each call opens its own database connection, so concurrent queries share
// none, and a failed open or an exception becomes a 500 that carries no detail to the client.
ApiReply run(const HistoryApi& api, Handler handler, const Query& query) {
  if (api.on_blocking) api.on_blocking();
  try {
    auto db = HistoryDb::open(api.file);
    if (!db.ok()) return {500, "application/json", error_json("内部错误")};
    return handler(*db, query);
  } catch (const std::exception&) {
    return {500, "application/json", error_json("内部错误")};
  }
}

http::Route route(const HistoryApi& api, const std::shared_ptr<Permits>& slots, const char* path, Handler handler) {
  return {{bhttp::verb::get}, path, kHistoryBodyLimit,
          [&api, slots, handler](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
            const unsigned version = ctx.request.version();
            if (!http::local_origin_ok(ctx.request)) co_return http::Response{bhttp::status::forbidden, version};
            const std::string target(ctx.request.target());
            const Query query = http::decode_query(http::split_request_target(target).query);
            // query may be captured by reference because it lives in this coroutine's frame, which
            // stays suspended during the call. An empty result means no slot came free within
            // kQueryWait.
            auto ran = co_await run_blocking_capped(api.pool, *slots, kQueryWait,
                                                    [&api, handler, &query] { return run(api, handler, query); });
            ApiReply reply = ran ? std::move(*ran) : ApiReply{503, "application/json", error_json(kBusyMessage)};
            http::Response res{static_cast<bhttp::status>(reply.status), version};
            res.set(bhttp::field::content_type, reply.content_type);
            res.set(bhttp::field::cache_control, "no-store");
            if (!reply.attachment.empty())
              res.set(bhttp::field::content_disposition, "attachment; filename=\"" + reply.attachment + "\"");
            res.body() = std::move(reply.body);
            co_return res;
          }};
}

}  // namespace

std::vector<http::Route> history_routes(const HistoryApi& api) {
  // Shared by every history route: together they hold at most query_slots of the pool's threads.
  const auto slots = std::make_shared<Permits>(std::max(1u, api.query_slots));
  return {route(api, slots, "/api/history/encounters", encounters_reply),
          route(api, slots, "/api/history/track", track_reply),
          route(api, slots, "/api/history/replay", replay_reply),
          route(api, slots, "/api/history/export/encounters.xlsx", encounters_export_reply),
          route(api, slots, "/api/history/export/track.geojson", track_export<TrackFormat::GeoJson>),
          route(api, slots, "/api/history/export/track.kml", track_export<TrackFormat::Kml>),
          route(api, slots, "/api/history/export/track.csv", track_export<TrackFormat::Csv>)};
}

}  // namespace vantor::history
