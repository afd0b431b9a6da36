// Every operation that changes the registry, and the field, length and photo rules they share.
// All functions run on the database thread. Input is validated before "BEGIN IMMEDIATE"; each write is one
// transaction that also marks the archive folder pending, so a failure leaves database and marker unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/api_error.h"
#include "store/records.h"
#include "store/registry_store.h"

namespace vantor::store {

inline constexpr std::size_t kMaxPhotoBytes = 5'242'880;

struct DecodedPhoto {
  std::string mime_type;  // "image/jpeg", "image/png" or "image/webp"
  std::string bytes;      // 1 to kMaxPhotoBytes
  bool operator==(const DecodedPhoto&) const = default;
};

// Index 0 is slot 1 (photo1), index 1 is slot 2 (photo2).
using PhotoPair = std::array<std::optional<DecodedPhoto>, 2>;

// One field of a body object as text: absent, null, false or a zero number → ""; a string → itself; anything else
// → its compact JSON text; in every case trimmed of Unicode white space. A non-object `object` reads as empty.
std::string field_text(const nlohmann::json& object, std::string_view key);

// A photo sent as "data:image/<jpeg|png|webp>;base64,<canonical base64>". Null or "" → nullopt (no photo).
// Errors are BadRequest with the message shown to the user.
Result<std::optional<DecodedPhoto>> decode_photo_data_url(const nlohmann::json& value);

// A registration body that passed every field and photo rule: the fields trimmed of Unicode white space, the FPV
// code upper-cased ("" when none was given), the photos decoded. Checked before any database work.
struct Registration {
  std::string serial, model, owner, code;
  PhotoPair photos;
};
Result<Registration> check_registration(const nlohmann::json& body);

// An edit body that passed its rules: only modelName, ownerName, photo1 and photo2; a present text field is
// trimmed and within its length (nullopt: the column is kept); a null photo removes its slot, any other photo
// replaces it and must not be empty.
struct RecordEdit {
  std::optional<std::string> model, owner;
  PhotoPair replace;
  std::array<bool, 2> remove{false, false};
};
Result<RecordEdit> check_edit(const nlohmann::json& body);

// 36 lowercase hex characters from 18 bytes of the operating system's cryptographic source.
std::string generate_record_id();

// "FPV" + 8 digits, drawn uniformly from 0..99,999,999.
std::string generate_fpv_code();

// Creates a record, or re-registers a known SN (non-empty model/registrant replace, code and time never change).
// → {"existing": bool, "record": RecordView}
Result<nlohmann::json> register_record(RegistryStore& store, const nlohmann::json& body);

// Changes model, registrant and photos of a record (null photo deletes the slot). → {"record": RecordView}
Result<nlohmann::json> update_record(RegistryStore& store, std::string_view id, const nlohmann::json& body);

// → {"deleted": true}; the photos go with the record.
Result<nlohmann::json> delete_record(RegistryStore& store, std::string_view id);

// → {"deleted": true}, also when the slot held no photo. `slot` must be 1 or 2 (checked before any database work).
Result<nlohmann::json> delete_photo(RegistryStore& store, std::string_view id, std::int64_t slot);

// Writes the present photos of `photos` into their slots, replacing what is there; absent ones are left alone.
// Runs in the caller's transaction.
Result<void> upsert_photos(Database& db, std::string_view id, const PhotoPair& photos);

}  // namespace vantor::store
