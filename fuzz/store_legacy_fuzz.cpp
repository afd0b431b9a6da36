// The readers of an older station's files: "records.json" (the legacy register, imported once) and
// "archive-pending.json" (the archive marker). The first input byte picks the file, the rest is its content.
// Properties: the readers never throw; records that read write back (object and array form) to records that read
// the same; the rule check runs on every record read.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "store/legacy.h"

using namespace vantor::store;
using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

bool same(const std::vector<LegacyRecord>& a, const std::vector<LegacyRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].serial_no != b[i].serial_no || a[i].uas_code != b[i].uas_code ||
        a[i].model_name != b[i].model_name || a[i].owner_name != b[i].owner_name ||
        a[i].created_at != b[i].created_at)
      return false;
  }
  return true;
}

void records(std::string_view text) {
  auto parsed = parse_legacy_records(text);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(!err->empty());
    return;
  }
  const auto& list = std::get<std::vector<LegacyRecord>>(parsed);
  json objects = json::array(), arrays = json::array();
  for (const auto& r : list) {
    (void)legacy_rule_failure(r);
    objects.push_back({{"id", r.id},
                       {"serialNo", r.serial_no},
                       {"uasCode", r.uas_code},
                       {"modelName", optional_text(r.model_name)},
                       {"ownerName", optional_text(r.owner_name)},
                       {"createdAt", r.created_at}});
    arrays.push_back({r.id, r.serial_no, r.uas_code, optional_text(r.model_name), optional_text(r.owner_name),
                      r.created_at});
  }
  for (const json* doc : {&objects, &arrays}) {
    auto back = parse_legacy_records(doc->dump());
    FUZZ_CHECK(std::holds_alternative<std::vector<LegacyRecord>>(back));
    FUZZ_CHECK(same(std::get<std::vector<LegacyRecord>>(back), list));
  }
}

void marker(std::string_view text) {
  auto retain = parse_legacy_marker(text);
  if (!retain.ok()) FUZZ_CHECK(retain.error().kind == ApiError::Kind::Internal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    records(input);
  } else {
    marker(input);
  }
  return 0;
}
