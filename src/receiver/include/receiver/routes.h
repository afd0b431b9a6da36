// The receiver route group for the HTTP frame: GET /api/receiver/status, GET and POST /api/receiver/config,
// GET /api/receiver/ports and GET /api/receiver/capture; and GET /api/realtime/targets/{id}, the Remote-ID
// details of a target (realtime origin check; 404 when the station holds none). Includes Beast (through the route
// vocabulary): only the service assembly includes this header.
#pragma once

#include <string_view>
#include <vector>

#include "http/route.h"
#include "receiver/receiver.h"

namespace vantor::receiver {

inline constexpr std::size_t kRouteBodyLimit = 4096;
inline constexpr std::string_view kNoRemoteIdDetailsMessage = "该目标没有 Remote-ID 信息";

// Every route applies the local-origin guard first (403, empty body). `receiver` must outlive the service.
std::vector<http::Route> receiver_routes(Receiver& receiver);

}  // namespace vantor::receiver
