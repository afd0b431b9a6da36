// The map route group for the HTTP frame. Includes Beast (through the route vocabulary): only the service assembly
// includes this header.
#pragma once

#include <vector>

#include "http/route.h"
#include "maps/maps.h"

namespace vantor::maps {

// GET "/api/maps/status", GET "/api/maps/tile/{layer}/{z}/{x}/{y}", and GET, POST and DELETE "/api/maps/prepare"
// (the preparation job's progress, start and cancel); every route applies the local-origin guard. `maps` must
// outlive the service.
std::vector<http::Route> map_routes(MapService& maps);

}  // namespace vantor::maps
