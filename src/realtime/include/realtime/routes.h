// The realtime route group for the HTTP frame: the WebSocket stream, status, snapshot and synthetic ingest.
// Includes Beast (through the route vocabulary): only the service assembly includes this header.
#pragma once

#include <vector>

#include "http/route.h"
#include "realtime/service.h"
#include "realtime/site.h"

namespace vantor::realtime {

// GET "/api/realtime/ws", GET "/api/realtime/status", GET "/api/realtime/snapshot", POST "/api/realtime/ingest",
// each with a 16 MiB body limit (the ingest handler itself refuses more than 2 MiB). `state` and its table must
// outlive the io_context that runs the service: stream sessions run detached on it.
std::vector<http::Route> realtime_routes(RealtimeState& state);

// GET and POST "/api/site" (local-origin guard, 403 with an empty body; 4096-byte body limit): the station's site,
// and its replacement with the receiver configuration's error replies (415 text, 400/422 {"error"}, 500 when the
// file could not be written). `settings` must outlive the service.
std::vector<http::Route> site_routes(SiteSettings& settings);

}  // namespace vantor::realtime
