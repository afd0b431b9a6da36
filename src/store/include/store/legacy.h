// The readers of the files an older station left in the registry's data folder: "records.json" (imported once
// into an empty register) and "archive-pending.json" (merged into the archive marker). Pure: the open of the
// registry store reads the files and applies the results inside its transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/api_error.h"

namespace vantor::store {

struct LegacyRecord {
  std::string id, serial_no, uas_code;
  std::optional<std::string> model_name, owner_name;
  std::string created_at;
};

// "records.json": a JSON array (leading white space allowed, a repeated key is an error) of objects with the keys
// id, serialNo, uasCode, modelName, ownerName, createdAt or of six-element arrays in that order. The first three
// and createdAt are strings; the names are strings or null. Returns the records, or the reason in Chinese.
std::variant<std::vector<LegacyRecord>, std::string> parse_legacy_records(std::string_view text);

// The first field rule `r` breaks (its message), or nullptr when the record may be imported.
const char* legacy_rule_failure(const LegacyRecord& r);

// "archive-pending.json": {"retainPrevious": true|false}; other keys are ignored. Internal errors otherwise.
Result<bool> parse_legacy_marker(std::string_view text);

}  // namespace vantor::store
