/*
 * Splits a request target into authority, path and query, decodes form-style queries into a map,
 * matches paths against route patterns and parses JSON bodies. The functions share no state.
 * Splitting and matching leave percent escapes as they stand; only query names and values are
 * decoded.
 */
#include "http/request.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "common/json.h"
#include "common/text.h"

namespace vantor::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RequestTarget split_request_target(std::string_view target) {
  RequestTarget t;
  const std::size_t scheme_end = target.find("://");
  if (!target.starts_with('/') && scheme_end != std::string_view::npos && scheme_end > 0 &&
      std::isalpha(static_cast<unsigned char>(target[0])) &&
      target.substr(0, scheme_end).find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == std::string_view::npos) {
    target.remove_prefix(scheme_end + 3);
    const std::size_t authority_end = std::min(target.find_first_of("/?"), target.size());
    t.authority = target.substr(0, authority_end);
    target.remove_prefix(authority_end);
  }
  const std::size_t qmark = target.find('?');
  t.path = target.substr(0, qmark);
  if (qmark != std::string_view::npos) t.query = target.substr(qmark + 1);
  if (t.path.empty()) t.path = "/";
  return t;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%20" gives 2 * 16 + 0 = 32, a space. An escape that is cut short or not hex stays as
      // text.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // The repair waits for the whole string because one character may be spread over several
  // escapes.
  return to_utf8_lossy(out);
}

std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    std::string_view piece = query.substr(0, amp);
    // The last piece has no '&', so amp is the full size and amp + 1 must be clamped.
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    // A repeated name keeps its last value.
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

bool match_route(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  // After a failed match, params may still hold the values captured before the mismatch.
  params.clear();
  for (;;) {
    const std::size_t brace = pattern.find('{');
    if (brace == std::string_view::npos) return pattern == path;
    if (path.substr(0, brace) != pattern.substr(0, brace)) return false;
    pattern.remove_prefix(brace);
    // The equal prefixes prove that path has at least this many characters.
    path.remove_prefix(brace);
    pattern.remove_prefix(pattern.find('}') + 1);
    const std::size_t end = std::min(path.find('/'), path.size());
    // A parameter takes one non-empty segment, up to the next '/'.
    if (end == 0) return false;
    params.emplace_back(path.substr(0, end));
    path.remove_prefix(end);
  }
}

std::optional<nlohmann::json> parse_body_json(std::string_view body) {
  auto parsed = parse_json(body);
  // A string result counts as failure, and its text is dropped.
  if (std::holds_alternative<std::string>(parsed)) return std::nullopt;
  return std::move(std::get<nlohmann::json>(parsed));
}

}  // namespace vantor::http
