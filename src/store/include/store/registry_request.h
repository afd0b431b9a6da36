// What the HTTP side hands to the database thread, and what comes back.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/api_error.h"
#include "store/registry_store.h"

namespace vantor::store {

struct RegistryRequest {
  std::string method;                        // "GET", "POST", ...; extension methods verbatim
  std::string path;                          // raw path without the query; "/" when empty
  std::map<std::string, std::string> query;  // decoded; last value of a repeated name wins
  std::optional<nlohmann::json> body;        // POST/PATCH only; none for an empty retry body
};

// A complete response built on the database thread. Header names are lower-case.
struct RegistryResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using RegistryReply = std::variant<RegistryResponse, ApiError>;

// Runs one registry request on the database thread.
using RegistryHandler = std::function<RegistryReply(RegistryStore&, const RegistryRequest&)>;

}  // namespace vantor::store
