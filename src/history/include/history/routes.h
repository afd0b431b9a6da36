// The history route group for the HTTP frame. Includes Beast (through the route vocabulary): only the service
// assembly and the route tests include this header.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "common/blocking.h"
#include "http/route.h"

namespace vantor::history {

struct HistoryApi {
  std::filesystem::path file;  // the history database; each request opens its own reading connection
  BlockingPool& pool;          // every database call runs here, never on a network thread
  std::function<void()> on_blocking = {};  // called inside each blocking call (tests check the thread)
};

// GET "/api/history/encounters", "/api/history/track", "/api/history/replay" and the exports
// "/api/history/export/encounters.xlsx", "/api/history/export/track.{geojson,kml,csv}", each behind the local-origin guard
// (403, empty body). `api` and its pool must outlive the io_context that runs the service.
std::vector<http::Route> history_routes(const HistoryApi& api);

}  // namespace vantor::history
