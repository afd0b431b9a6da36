/*
 * Finds an asset by binary search in the generated table; the result points into that table, whose
 * byte order the search depends on.
 */
#include "webassets/webassets.h"

#include <algorithm>

#include "webassets_table.h"

namespace vantor::webassets {

const Asset* find_asset(std::string_view raw_path) {
  const auto table = detail::asset_table();
  const auto it = std::lower_bound(table.begin(), table.end(), raw_path,
                                   [](const detail::AssetEntry& entry, std::string_view path) { return entry.path < path; });
  // lower_bound yields the first path not less than the wanted one, possibly a longer path, hence
  // the equality check.
  return it != table.end() && it->path == raw_path ? &it->asset : nullptr;
}

}  // namespace vantor::webassets
