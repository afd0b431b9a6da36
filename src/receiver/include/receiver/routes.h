// The receiver route group for the HTTP frame: GET /api/receiver/status, GET and POST /api/receiver/config,
// GET /api/receiver/ports and GET /api/receiver/capture. Includes Beast (through the route vocabulary): only the
// service assembly includes this header.
#pragma once

#include <vector>

#include "http/route.h"
#include "receiver/receiver.h"

namespace vantor::receiver {

inline constexpr std::size_t kRouteBodyLimit = 4096;

// Every route applies the local-origin guard first (403, empty body). `receiver` must outlive the service.
std::vector<http::Route> receiver_routes(Receiver& receiver);

}  // namespace vantor::receiver
