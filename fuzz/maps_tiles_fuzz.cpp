// The map tile route's path and address: the raw request path matched against the tile route, the parameter
// check, the address (layer, zoom, column, row) and the MBTiles row of both schemes, and the tile content rule.
// Properties: an address implies a passing parameter check; x and y lie below 2^z; the rows lie below 2^z and the
// TMS flip is its own inverse; a tile is accepted only with an image signature and within the size limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/request.h"
#include "tiles.h"

using namespace vantor;
using namespace vantor::maps;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    const auto type = tile_content_type(input);
    const auto tile = accept_tile(std::string(input));
    FUZZ_CHECK(tile.has_value() == type.has_value());
    if (tile) FUZZ_CHECK(tile->bytes == input && tile->content_type == *type);
    return 0;
  }
  std::vector<std::string> params;
  if (!http::match_route("/api/maps/tile/{layer}/{z}/{x}/{y}", http::split_request_target(input).path, params))
    return 0;
  FUZZ_CHECK(params.size() == 4);
  const auto bad = check_tile_params(params);
  const auto address = tile_address(params);
  if (!address) return 0;
  FUZZ_CHECK(!bad);
  FUZZ_CHECK(find_layer(address->layer) == address->layer);
  FUZZ_CHECK(address->z <= kMaxZoom);
  const std::uint64_t side = std::uint64_t{1} << address->z;
  FUZZ_CHECK(address->x < side && address->y < side);
  const std::uint64_t xyz = mbtiles_row(*address, "xyz");
  const std::uint64_t tms = mbtiles_row(*address, "tms");
  FUZZ_CHECK(xyz == address->y);
  FUZZ_CHECK(tms < side);
  TileAddress flipped = *address;
  flipped.y = static_cast<std::uint32_t>(tms);
  FUZZ_CHECK(mbtiles_row(flipped, "") == address->y);
  return 0;
}
