// Record queries. All functions run on the database thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/api_error.h"
#include "store/registry_store.h"

namespace vantor::store {

// A RecordView is a nlohmann::json object (keys in ascending byte order) of what the register stores: id,
// serialNo, uasCode, modelName, ownerName, createdAt, and photo1/photo2 (whether the slot holds a photo).
using RecordView = nlohmann::json;

// The member `key` when it is a string, else an empty view. Valid as long as `record` is unchanged.
std::string_view string_member(const RecordView& record, std::string_view key);

// NotFound "档案不存在" when there is no such record.
Result<RecordView> get_record(RegistryStore& store, std::string_view id);

// {"page","pageSize","records":[views],"total","totalPages"}
Result<nlohmann::json> list_records_page(RegistryStore& store, std::string_view search, std::uint64_t page,
                                         std::uint64_t page_size);

// Every matching record (full views), in list order.
Result<std::vector<RecordView>> list_all_records(RegistryStore& store, std::string_view search);

// How many records list_all_records would give for `search` (same rule and errors), without reading them.
Result<std::int64_t> count_records_matching(RegistryStore& store, std::string_view search);

// list_all_records by a scan of the whole table that never uses the search index: the reference the index is
// measured and checked against.
Result<std::vector<RecordView>> list_plain_scan(RegistryStore& store, std::string_view search);

// For each live target id, the record whose serialNo equals it ignoring ASCII letter case: the record whose serialNo
// equals it byte for byte when there is one, else the oldest (createdAt text, then id, ascending). An object keyed by
// target id, holding {"id","modelName","ownerName","serialNo","uasCode"} for the ids that match; ids that match no
// record (or cannot be a serial number at all) are absent. One query, served by the index on lower(serial_no).
Result<nlohmann::json> match_serial_numbers(RegistryStore& store, const std::vector<std::string>& ids);
// The one statement match_serial_numbers runs; ?1 is a JSON array of serial-number candidates.
extern const std::string_view kMatchQuery;

// One record as stored, without building a view. The texts point into the query's row and are valid only during
// the callback that receives it.
struct RecordRow {
  std::string_view id, serial_no, uas_code, model_name, owner_name, created_at;
  bool photo1 = false, photo2 = false;
};

// The view of a record, as list_all_records and find_record give it.
RecordView record_view(const RecordRow& row);

// Calls `on_row` for every matching record, in list order, holding only one row at a time (the archive index of a
// large register). Same search rule and errors as list_all_records.
Result<void> for_each_record(RegistryStore& store, std::string_view search,
                             const std::function<void(const RecordRow&)>& on_row);

// One record as stored, or nullopt when there is no such record.
Result<std::optional<RecordView>> find_record(RegistryStore& store, std::string_view id);

// Calls `on_row` with the record `id` as for_each_record would; returns false (without calling) when there is none.
Result<bool> visit_record(RegistryStore& store, std::string_view id, const std::function<void(const RecordRow&)>& on_row);

struct Photo {
  std::string mime_type;
  std::string bytes;
};

struct PhotoSlot {
  int slot;  // 1 or 2
  std::string mime_type;
};

// The filled photo slots of a record, in slot order, without loading the images.
Result<std::vector<PhotoSlot>> photo_slots(RegistryStore& store, std::string_view id);

// nullopt when the record has no photo in that slot.
Result<std::optional<Photo>> get_photo(RegistryStore& store, std::string_view id, int slot);

// The bytes of a record's stored photos together (0 for a record without photos or an unknown id).
Result<std::uint64_t> photo_bytes(RegistryStore& store, std::string_view id);

// How many records the register holds.
Result<std::uint64_t> count_records(RegistryStore& store);

}  // namespace vantor::store
