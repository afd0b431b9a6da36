// Strict JSON reading for outside input.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace vantor {

inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonParseOptions {
  std::size_t max_depth = kMaxJsonDepth;  // deeper nesting is an error, detected before the value is built
  bool reject_duplicate_keys = false;     // a key repeated in one object is an error
};

// Parses exactly one JSON value (surrounding whitespace allowed; a leading byte-order mark is an error). On
// failure returns the parser's message.
std::variant<nlohmann::json, std::string> parse_json(std::string_view text, JsonParseOptions options = {});

// {"error":message} in compact JSON: the error body of every JSON reply.
std::string error_json(std::string_view message);

}  // namespace vantor
