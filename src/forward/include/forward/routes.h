// The forwarding route group: GET and POST /api/forward/config, GET /api/forward/status; each behind the
// local-origin guard. Includes Beast (through the route vocabulary): only the service assembly includes this header.
#pragma once

#include <vector>

#include "common/blocking.h"
#include "forward/forward.h"
#include "http/route.h"

namespace vantor::forward {

inline constexpr std::size_t kRouteBodyLimit = 4096;

// `forwarder` and `blocking` must outlive the service.
std::vector<http::Route> forward_routes(Forwarder& forwarder, BlockingPool& blocking);

}  // namespace vantor::forward
