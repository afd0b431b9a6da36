// The station's web assets (page document, stylesheets, scripts, UI module, map library, icon), embedded into the
// executable at build time. Constant for the life of the process; no file is read to serve them.
#pragma once

#include <string_view>

namespace vantor::webassets {

struct Asset {
  std::string_view content_type;
  std::string_view bytes;  // static storage
};

// The asset served for GET at `raw_path` (the request path without query, not percent-decoded), or nullptr.
// The match is exact: no index files, no trailing-slash variants, no case folding. Thread-safe.
const Asset* find_asset(std::string_view raw_path);

}  // namespace vantor::webassets
