// The history route group for the HTTP frame. Includes Beast (through the route vocabulary): only the service
// assembly and the route tests include this header.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/blocking.h"
#include "http/route.h"

namespace vantor::history {

struct HistoryApi {
  std::filesystem::path file;  // the history database; each request opens its own reading connection
  BlockingPool& pool;          // every database call runs here, never on a network thread
  std::function<void()> on_blocking = {};  // called inside each blocking call (tests check the thread)
  // History queries running on the pool at once, over all history routes; the station gives half the pool's
  // threads, so a burst of slow queries never takes every thread from the other kinds of blocking work.
  unsigned query_slots = 1;
};

// The reply (503) to a query that found no free slot within its wait.
inline constexpr std::string_view kBusyMessage = "历史记录查询繁忙，请稍后再试";

// GET "/api/history/encounters", "/api/history/track", "/api/history/replay" and the exports
// "/api/history/export/encounters.xlsx", "/api/history/export/track.{geojson,kml,csv}", each behind the local-origin guard
// (403, empty body). `api` and its pool must outlive the io_context that runs the service.
std::vector<http::Route> history_routes(const HistoryApi& api);

}  // namespace vantor::history
