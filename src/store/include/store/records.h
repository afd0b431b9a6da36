// Record queries. All functions run on the database thread.
#pragma once

#include <cstdint>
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
