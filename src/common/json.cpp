#include "common/json.h"

#include <set>
#include <vector>

namespace vantor {
namespace {

struct Reject {
  std::string message;
};

}  // namespace

std::variant<nlohmann::json, std::string> parse_json(std::string_view text, JsonParseOptions options) {
  using nlohmann::json;
  std::vector<std::set<std::string>> keys;  // one set per open object (only with reject_duplicate_keys)
  std::vector<bool> is_object;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= options.max_depth) throw Reject{"嵌套层数过多"};
        is_object.push_back(event == json::parse_event_t::object_start);
        if (options.reject_duplicate_keys && is_object.back()) keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (options.reject_duplicate_keys && is_object.back()) keys.pop_back();
        is_object.pop_back();
        break;
      case json::parse_event_t::key:
        if (options.reject_duplicate_keys && !keys.back().insert(parsed.get<std::string>()).second)
          throw Reject{"重复的键 \"" + parsed.get<std::string>() + "\""};
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  // The parser would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::string("字节顺序标记 (BOM) 不是 JSON 的一部分");
  // The parser takes a NUL byte for the end of its input and would accept whatever text comes before it; JSON text
  // never holds one (not even inside a string), so the body is judged by its whole length.
  if (text.find('\0') != std::string_view::npos) return std::string("NUL 字节不是 JSON 的一部分");
  try {
    return json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const Reject& r) {
    return r.message;
  } catch (const json::exception& e) {
    return std::string(e.what());
  }
}

std::string error_json(std::string_view message) {
  return nlohmann::json{{"error", std::string(message)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vantor
