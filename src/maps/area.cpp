/*
 * Turns an area in degrees into inclusive ranges of tile columns and rows, and refuses requests
 * that are malformed or too large. A longitude or latitude becomes a fraction of the world, which
 * is then scaled to the grid of a zoom level. The request check counts tiles through the same
 * range calculation, once its coordinate and zoom tests have passed.
 */
#include "area.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vantor::maps {

namespace {

std::uint32_t grid_index(double fraction, unsigned z) {
  const double side = std::ldexp(1.0, static_cast<int>(z));
  const double v = std::floor(fraction * side);
  // A fraction of exactly 1 would land one past the grid: longitude 180 at zoom 3 gives 8, held to
  // the last column, 7.
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, side - 1));
}

bool finite(const Area& a) {
  return std::isfinite(a.west) && std::isfinite(a.south) && std::isfinite(a.east) && std::isfinite(a.north);
}

}  // namespace

std::uint32_t tile_column(double lon, unsigned z) { return grid_index((lon + 180.0) / 360.0, z); }

std::uint32_t tile_row(double lat, unsigned z) {
  const double phi = std::clamp(lat, -kMercatorMaxLatitude, kMercatorMaxLatitude) * std::numbers::pi / 180.0;
  // The projected value falls from about pi in the north to -pi in the south, so row 0 is the
  // northernmost and the equator's fraction is 0.5.
  return grid_index((1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0, z);
}

std::vector<TileRange> area_tiles(const PrepareRequest& r) {
  std::vector<TileRange> ranges;
  for (unsigned z = r.min_zoom; z <= r.max_zoom; ++z) {
    const std::uint32_t y_min = tile_row(r.area.north, z);
    const std::uint32_t y_max = tile_row(r.area.south, z);
    const std::uint32_t x_west = tile_column(r.area.west, z);
    const std::uint32_t x_east = tile_column(r.area.east, z);
    if (r.area.west <= r.area.east) {
      ranges.push_back({z, x_west, x_east, y_min, y_max});
    } else {
      const auto last = static_cast<std::uint32_t>((std::uint64_t{1} << z) - 1);
      ranges.push_back({z, x_west, last, y_min, y_max});
      // At zoom 0 both sides are the one column: counted once.
      if (x_east < x_west) ranges.push_back({z, 0, x_east, y_min, y_max});
    }
  }
  return ranges;
}

std::uint64_t tile_count(const std::vector<TileRange>& ranges) {
  std::uint64_t n = 0;
  for (const auto& r : ranges) n += r.count();
  return n;
}

std::optional<std::string> check_prepare_request(const PrepareRequest& r) {
  const Area& a = r.area;
  // NaN compares false with every bound, so only the finite test catches it.
  if (!finite(a) || a.west < -180 || a.west > 180 || a.east < -180 || a.east > 180 || a.south < -90 ||
      a.north > 90)
    return "区域坐标无效：经度应在 -180 至 180 之间，纬度应在 -90 至 90 之间";
  if (a.south >= a.north || a.west == a.east) return "区域为空：请框选一个范围";
  if (r.min_zoom > r.max_zoom) return "缩放级别无效：最小级别不能大于最大级别";
  // Has to come before the count below, since it bounds that loop and the shift in area_tiles.
  if (r.max_zoom > kMaxZoom) return "缩放级别无效：最大级别为 18";
  // Counted zoom by zoom so that a huge request stops early instead of overflowing.
  std::uint64_t total = 0;
  for (unsigned z = r.min_zoom; z <= r.max_zoom; ++z) {
    total += tile_count(area_tiles({a, z, z})) * std::size(kPrepareLayers);
    if (total > kMaxPrepareTiles) return "区域过大：一次最多准备 200000 张瓦片，请缩小范围或降低最大级别";
  }
  return std::nullopt;
}

}  // namespace vantor::maps
