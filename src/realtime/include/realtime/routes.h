// The realtime route group for the HTTP frame: the WebSocket stream, status, snapshot and synthetic ingest.
// Includes Beast (through the route vocabulary): only the service assembly includes this header.
#pragma once

#include <vector>

#include "http/route.h"
#include "realtime/service.h"

namespace vantor::realtime {

// GET "/api/realtime/ws", GET "/api/realtime/status", GET "/api/realtime/snapshot", POST "/api/realtime/ingest",
// each with a 16 MiB body limit (the ingest handler itself refuses more than 2 MiB). `state` and its table must
// outlive the io_context that runs the service: stream sessions run detached on it.
std::vector<http::Route> realtime_routes(RealtimeState& state);

}  // namespace vantor::realtime
