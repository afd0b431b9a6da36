// The generated asset table (webassets_table.cpp in the build tree). Private to this library and its tests.
#pragma once

#include <span>
#include <string_view>

#include "webassets/webassets.h"

namespace vantor::webassets::detail {

struct AssetEntry {
  std::string_view path;
  Asset asset;
};

// Every asset, sorted by path in byte order.
std::span<const AssetEntry> asset_table();

}  // namespace vantor::webassets::detail
