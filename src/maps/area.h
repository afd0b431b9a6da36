// The area an operator prepares for offline use, and the web-mercator tiles that cover it. Pure arithmetic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tiles.h"

namespace vantor::maps {

// A job fetches at most this many tiles, counted over both layers.
inline constexpr std::uint64_t kMaxPrepareTiles = 200'000;
// The layers a job prepares: the live map's picture and its labels.
inline constexpr std::string_view kPrepareLayers[] = {"img_w", "cia_w"};
// Latitudes beyond this are outside web-mercator tiles and are clamped to it.
inline constexpr double kMercatorMaxLatitude = 85.0511287798066;

// Degrees. west > east is an area across the 180th meridian.
struct Area {
  double west = 0;
  double south = 0;
  double east = 0;
  double north = 0;
};

struct PrepareRequest {
  Area area;
  unsigned min_zoom = 0;
  unsigned max_zoom = 0;
};

// Why a prepare job cannot start: the reply's status and the operator's text.
struct PrepareRefusal {
  unsigned status = 409;
  std::string message;
};

// The tiles of one zoom level in one column range (inclusive bounds).
struct TileRange {
  unsigned z = 0;
  std::uint32_t x_min = 0;
  std::uint32_t x_max = 0;
  std::uint32_t y_min = 0;
  std::uint32_t y_max = 0;
  std::uint64_t count() const {
    return std::uint64_t{x_max - x_min + 1} * std::uint64_t{y_max - y_min + 1};
  }
};

// The tile column and row of a point at zoom z, on the tile grid (x from the 180th meridian west, y from the north).
std::uint32_t tile_column(double lon, unsigned z);
std::uint32_t tile_row(double lat, unsigned z);

// The ranges covering the area at each zoom from min to max: one range per zoom, two for an area across the 180th
// meridian. REQUIRES: check_prepare_request passed.
std::vector<TileRange> area_tiles(const PrepareRequest& r);

// Tiles of one layer over every range.
std::uint64_t tile_count(const std::vector<TileRange>& ranges);

// The operator's message when the request cannot be a job: coordinates out of range or not numbers, an empty area,
// zooms reversed or above 18, more than kMaxPrepareTiles tiles over both layers.
std::optional<std::string> check_prepare_request(const PrepareRequest& r);

}  // namespace vantor::maps
