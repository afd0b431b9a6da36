/*
 * Serves the site at "/api/site": GET answers from the settings in memory, and POST reads,
 * validates and saves the body, then echoes it. The origin is checked before either, and an
 * exception from either becomes a 500.
 */
#include <utility>

#include "common/json.h"
#include "realtime/routes.h"
#include "realtime/site.h"

namespace vantor::realtime {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Bad syntax gives 400, a wrong type or field 422, and a well-formed site with values out of range
// 400 again.
asio::awaitable<http::Response> post_site(SiteSettings& settings, const http::Request& req) {
  if (!http::is_json_content_type(req))
    co_return http::route_text_reply(req, 415, std::string(http::kNotJsonContentType));
  auto read = read_site(req.body());
  if (auto* err = std::get_if<SiteReadError>(&read))
    co_return http::route_json_reply(req, err->kind == SiteReadError::Kind::Syntax ? 400 : 422,
                                     error_json(err->display));
  StationSite site = std::get<StationSite>(std::move(read));
  if (auto message = validate(site)) co_return http::route_json_reply(req, 400, error_json(*message));
  // Passes a copy, because save() moves its argument into the settings and the reply below still
  // needs the site.
  if (!co_await settings.save(site)) co_return http::route_json_reply(req, 500, error_json(kSiteSaveFailedMessage));
  nlohmann::ordered_json body;
  body["saved"] = true;
  body["site"] = site_to_json(site);
  co_return http::route_json_reply(req, 200, body.dump());
}

}  // namespace

std::vector<http::Route> site_routes(SiteSettings& settings) {
  std::vector<http::Route> routes;
  // The handler holds the settings by reference and reaches them through the stored closure, so
  // both must outlive a running request.
  routes.push_back({{bhttp::verb::get, bhttp::verb::post}, "/api/site", kSiteBodyLimit,
                    [&settings](http::RouteContext& ctx) -> asio::awaitable<std::optional<http::Response>> {
                      const http::Request& req = ctx.request;
                      if (!http::local_origin_ok(req)) co_return http::route_reply(req, 403);
                      std::optional<http::Response> res;
                      try {
                        if (req.method() == bhttp::verb::post) res = co_await post_site(settings, req);
                        else res = http::route_json_reply(req, 200, site_to_json(settings.current()).dump());
                      } catch (const std::exception&) {
                        res = http::route_reply(req, 500);
                      }
                      co_return res;
                    }});
  return routes;
}

}  // namespace vantor::realtime
