/*
 * Checks the tile ranges, the counts and the refusal messages against tables of cases, each traced
 * by name so that a failure shows which case broke. Two helpers turn fractional tile positions
 * back into degrees, which lets a case put an edge just inside or just outside a tile. The
 * expected messages are written out in full, so a changed text fails here too.
 */
#include "area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace vantor::maps {
namespace {

// The longitude and latitude of a point inside tile column x / row y at zoom z (fractions pick the spot).
double lon_at(double x, unsigned z) { return x / std::ldexp(1.0, static_cast<int>(z)) * 360.0 - 180.0; }
// Inverse of tile_row. y counts from the north, so at zoom 4 y = 8 gives n = 0, the equator, and a
// smaller y gives a more northern latitude.
double lat_at(double y, unsigned z) {
  const double n = std::numbers::pi * (1.0 - 2.0 * y / std::ldexp(1.0, static_cast<int>(z)));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

TEST(PrepareArea, TilesCoveringAnArea) {
  struct Case {
    const char* name;
    PrepareRequest request;
    std::vector<TileRange> ranges;
  };
  // At zoom 3 a column is 45 degrees wide, so 179 falls in column 7 and -179 in column 0, while
  // latitudes 1 and -1 lie on both sides of the equator, in rows 3 and 4.
  const Case cases[] = {
      {"the world at zoom 0 and 1", {{-180, -90, 180, 90}, 0, 1}, {{0, 0, 0, 0, 0}, {1, 0, 1, 0, 1}}},
      {"one tile's inside", {{lon_at(5.2, 4), lat_at(7.8, 4), lon_at(5.8, 4), lat_at(7.2, 4)}, 4, 4}, {{4, 5, 5, 7, 7}}},
      {"edges just inside the neighbours",
       {{lon_at(4.999, 4), lat_at(8.001, 4), lon_at(6.001, 4), lat_at(6.999, 4)}, 4, 4},
       {{4, 4, 6, 6, 8}}},
      {"across the 180th meridian", {{179, -1, -179, 1}, 3, 3}, {{3, 7, 7, 3, 4}, {3, 0, 0, 3, 4}}},
      {"across the 180th meridian at zoom 0: one tile", {{179, -1, -179, 1}, 0, 0}, {{0, 0, 0, 0, 0}}},
      {"just west of the 180th meridian", {{179, -1, 180, 1}, 3, 3}, {{3, 7, 7, 3, 4}}},
      {"just east of it", {{-180, -1, -179, 1}, 3, 3}, {{3, 0, 0, 3, 4}}},
      {"poles clamped to the grid", {{0, -90, 1, 90}, 2, 2}, {{2, 2, 2, 0, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_prepare_request(c.request), std::nullopt);
    const auto got = area_tiles(c.request);
    // Ends the test on a wrong number of ranges, since the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(got.size(), c.ranges.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].z, c.ranges[i].z);
      EXPECT_EQ(got[i].x_min, c.ranges[i].x_min);
      EXPECT_EQ(got[i].x_max, c.ranges[i].x_max);
      EXPECT_EQ(got[i].y_min, c.ranges[i].y_min);
      EXPECT_EQ(got[i].y_max, c.ranges[i].y_max);
    }
  }
  EXPECT_EQ(tile_count(area_tiles({{-180, -90, 180, 90}, 0, 2})), 1u + 4u + 16u);
}

TEST(PrepareArea, Refusals) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  const auto at_18 = [](unsigned columns, unsigned rows) {
    // Edges sit mid-tile, away from rounding at tile borders. 100 columns run from 100.5 to 199.5,
    // which covers columns 100 to 199 with both ends included. South takes the larger row.
    return Area{lon_at(100.5, 18), lat_at(100.5 + rows - 1, 18), lon_at(100.5 + columns - 1, 18), lat_at(100.5, 18)};
  };
  const std::string kCoordinates = "区域坐标无效：经度应在 -180 至 180 之间，纬度应在 -90 至 90 之间";
  const std::string kEmpty = "区域为空：请框选一个范围";
  const std::string kTooMany = "区域过大：一次最多准备 200000 张瓦片，请缩小范围或降低最大级别";
  struct Case {
    const char* name;
    PrepareRequest request;
    // Empty when the request is expected to pass.
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"longitude 180", {{179, 0, 180, 1}, 1, 1}, std::nullopt},
      {"longitude above 180", {{179, 0, 180.0001, 1}, 1, 1}, kCoordinates},
      {"longitude below -180", {{-180.0001, 0, 1, 1}, 1, 1}, kCoordinates},
      {"latitude 90", {{0, 0, 1, 90}, 1, 1}, std::nullopt},
      {"latitude above 90", {{0, 0, 1, 90.0001}, 1, 1}, kCoordinates},
      {"not a number", {{kNan, 0, 1, 1}, 1, 1}, kCoordinates},
      {"infinite", {{0, 0, std::numeric_limits<double>::infinity(), 1}, 1, 1}, kCoordinates},
      {"no height", {{0, 1, 1, 1}, 1, 1}, kEmpty},
      {"south above north", {{0, 2, 1, 1}, 1, 1}, kEmpty},
      {"no width", {{1, 0, 1, 1}, 1, 1}, kEmpty},
      {"zooms reversed", {{0, 0, 1, 1}, 3, 2}, "缩放级别无效：最小级别不能大于最大级别"},
      {"zoom 18", {{0, 0, 0.001, 0.001}, 18, 18}, std::nullopt},
      {"zoom 19", {{0, 0, 0.001, 0.001}, 18, 19}, "缩放级别无效：最大级别为 18"},
      // 100 columns by 1000 rows, two layers: 200000 tiles; one row more is 200200.
      {"200000 tiles", {at_18(100, 1000), 18, 18}, std::nullopt},
      {"200200 tiles", {at_18(100, 1001), 18, 18}, kTooMany},
      {"the world to zoom 8: 174762 tiles", {{-180, -90, 180, 90}, 0, 8}, std::nullopt},
      {"the world to zoom 9", {{-180, -90, 180, 90}, 0, 9}, kTooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_prepare_request(c.request), c.refusal);
  }
  // Counts one layer only: half of the 200000 that the same area reaches in the check.
  EXPECT_EQ(tile_count(area_tiles({at_18(100, 1000), 18, 18})), 100'000u);
}

}  // namespace
}  // namespace vantor::maps
