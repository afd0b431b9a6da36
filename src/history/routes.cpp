#include "history/routes.h"

#include <boost/beast/http/field.hpp>
#include <exception>

#include "common/json.h"
#include "history/api.h"
#include "http/request.h"

namespace vantor::history {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHistoryBodyLimit = 2 * http::kMiB;  // GET routes: no body is read

using Handler = ApiReply (*)(HistoryDb&, const Query&);

template <TrackFormat F>
ApiReply track_export(HistoryDb& db, const Query& query) {
  return track_export_reply(db, query, F);
}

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

http::Route route(const HistoryApi& api, const char* path, Handler handler) {
  return {{bhttp::verb::get}, path, kHistoryBodyLimit,
          [&api, handler](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
            const unsigned version = ctx.request.version();
            if (!http::local_origin_ok(ctx.request)) co_return http::Response{bhttp::status::forbidden, version};
            const std::string target(ctx.request.target());
            const Query query = http::decode_query(http::split_request_target(target).query);
            ApiReply reply = co_await run_blocking(api.pool, [&api, handler, &query] { return run(api, handler, query); });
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
  return {route(api, "/api/history/encounters", encounters_reply), route(api, "/api/history/track", track_reply),
          route(api, "/api/history/replay", replay_reply),
          route(api, "/api/history/export/encounters.xlsx", encounters_export_reply),
          route(api, "/api/history/export/track.geojson", track_export<TrackFormat::GeoJson>),
          route(api, "/api/history/export/track.kml", track_export<TrackFormat::Kml>),
          route(api, "/api/history/export/track.csv", track_export<TrackFormat::Csv>)};
}

}  // namespace vantor::history
