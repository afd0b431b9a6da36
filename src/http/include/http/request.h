// The pure parts of reading a request: the target's path, query and authority, the query decoding, the route
// table's path patterns and the registry's JSON body rule. Free of Beast and of I/O; the frame applies them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::http {

// The parts of a request target: the raw path ("/" when empty) and the query after the first "?". A target in
// absolute form ("http://host:port/path?query") also names the authority, which then stands in for the Host header.
// The views point into the target passed in.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
  std::optional<std::string_view> authority;
};
RequestTarget split_request_target(std::string_view target);

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XX" a byte, a "%" without two
// hex digits stays; invalid UTF-8 in the result is replaced by U+FFFD.
std::string form_decode(std::string_view s);

// Decodes a query string as application/x-www-form-urlencoded: pieces split at "&" (empty ones skipped), each at
// its first "=", "+" as space, percent-decoded, invalid UTF-8 replaced by U+FFFD; the last value of a name wins.
std::map<std::string, std::string> decode_query(std::string_view query);

// Matches `path` against a route pattern whose "{name}" segments each take one non-empty run of bytes up to the
// next "/". On a match `params` holds those runs in order, raw (not percent-decoded).
bool match_route(std::string_view pattern, std::string_view path, std::vector<std::string>& params);

// One body of a POST/PATCH to the registry: exactly one JSON value in UTF-8 (a byte-order mark is not JSON), nesting
// within the JSON depth limit. nullopt when it is not.
std::optional<nlohmann::json> parse_body_json(std::string_view body);

}  // namespace vantor::http
