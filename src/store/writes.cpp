/*
 * Checks registration and edit bodies and applies them to the records and photos tables. Bodies
 * are validated and photos decoded before the write lock is taken; one write transaction then
 * looks up the record, changes the rows and sets the archive marker. Registration and update also
 * read the record back inside that transaction. An error at any of these steps undoes the whole
 * write, so rows and marker change together.
 */
#include "store/writes.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdio>

#include "common/base64.h"
#include "common/random.h"
#include "common/text.h"
#include "common/time.h"

namespace vantor::store {
namespace {

using nlohmann::json;

constexpr std::uint64_t kFpvCodeSpace = 100'000'000;

// A missing key and a non-object both read as null. The result refers either to the static null or
// into `object`, so `object` must outlive it.
const json& member_or_null(const json& object, std::string_view key) {
  static const json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string trimmed(std::string_view text) {
  // Strings from parsed JSON are valid UTF-8; the lossy pass only guards values built elsewhere.
  if (!is_valid_utf8(text)) return std::string(trim_unicode_space(to_utf8_lossy(text)));
  return std::string(trim_unicode_space(text));
}

// Full Unicode upper-casing (for example "ß" becomes "SS"), locale-independent.
std::string unicode_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/'; }

// Matches the whole text against ^data:image/(jpeg|png|webp);base64,([A-Za-z0-9+/]+={0,2})$ where $ is the end of
// the input (a trailing line feed is refused). Written by hand: the payload can be several megabytes long.
// On a match sets `subtype` and `payload` (views into `text`).
bool match_photo_data_url(std::string_view text, std::string_view& subtype, std::string_view& payload) {
  constexpr std::string_view kPrefix = "data:image/";
  constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with(kPrefix)) return false;
  text.remove_prefix(kPrefix.size());
  bool found = false;
  for (std::string_view s : {std::string_view("jpeg"), std::string_view("png"), std::string_view("webp")}) {
    // The marker must follow the subtype directly and case counts, so "jpg" and "JPEG" both fail
    // here.
    if (text.starts_with(s) && text.substr(s.size()).starts_with(kMarker)) {
      subtype = s;
      text.remove_prefix(s.size() + kMarker.size());
      found = true;
      break;
    }
  }
  if (!found) return false;
  std::size_t i = 0;
  while (i < text.size() && is_base64_char(text[i])) ++i;
  if (i == 0) return false;
  std::size_t pad = 0;
  while (i + pad < text.size() && text[i + pad] == '=') ++pad;
  // For "/9j/AA==" i is 6 and pad is 2, which adds up to the full length of 8. For "/9j=AAAA" the
  // scan stops at 3 + 1 = 4 of 8 and the text is refused. A length that is no multiple of four
  // passes here and is left to the decoder.
  if (pad > 2 || i + pad != text.size()) return false;
  payload = text;
  return true;
}

bool has_signature(std::string_view subtype, std::string_view bytes) {
  if (subtype == "jpeg") return bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF");
  if (subtype == "png") return bytes.size() >= 8 && bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8));
  // Subtypes other than jpeg and png are checked as WebP. Bytes 4 to 7, between the two tags, are
  // not compared. The length test comes first because substr throws when its start lies past the
  // end.
  return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
}

std::string now_text(const Clock& clock) {
  return format_rfc3339_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(clock.now_ms())));
}

// EXISTS yields one row holding 0 or 1, so the lookup answers false for an unknown id instead of
// giving no row.
Result<bool> record_exists(Database& db, std::string_view id) {
  VANTOR_ASSIGN(auto row, query_row(db, "SELECT EXISTS(SELECT 1 FROM records WHERE id=?)", {id},
                                    [](const Row& r) { return r.integer(0) != 0; }));
  return row.value_or(false);
}

Result<bool> code_taken(Database& db, std::string_view code) {
  VANTOR_ASSIGN(auto row, query_row(db, "SELECT EXISTS(SELECT 1 FROM records WHERE uas_code=?)", {code},
                                    [](const Row& r) { return r.integer(0) != 0; }));
  return row.value_or(false);
}

// Validates one text field of an edit body: present keys must hold strings within `max_units`.
// nullopt when the key is absent (the column is kept).
Result<std::optional<std::string>> edit_text(const json& body, std::string_view key, std::size_t max_units) {
  const auto it = body.find(key);
  if (it == body.end()) return std::optional<std::string>();
  // Null is refused too: an edit clears a text with "", while null has a meaning for photos alone.
  if (!it->is_string()) return ApiError::bad_request("登记字段须为字符串");
  std::string text = trimmed(it->get_ref<const std::string&>());
  // The limit applies after trimming, so surrounding spaces do not count against it.
  if (utf16_length(text) > max_units) return ApiError::bad_request("登记字段过长");
  return std::optional<std::string>(std::move(text));
}

// Deleting an empty slot matches no row and still succeeds.
Result<void> delete_slot(Database& db, std::string_view id, std::int64_t slot) {
  return execute(db, "DELETE FROM photos WHERE record_id=? AND slot=?", {id, slot});
}

}  // namespace

// Turns a loosely typed JSON value into trimmed text. Absent, null, false and zero become "", true
// becomes "true", and other numbers, arrays and objects become their JSON text, so the number
// 12345678 can serve as a serial number.
std::string field_text(const json& object, std::string_view key) {
  const json& v = member_or_null(object, key);
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return {};
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // The comparison is numeric across the three number types, so -0.0 counts as zero as well.
      if (v == 0) return {};
      break;
    case json::value_t::string:
      return trimmed(v.get_ref<const std::string&>());
    default:
      break;
  }
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // handler would throw.
  return trimmed(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Has three outcomes: an error, an empty optional for null or "" meaning no photo, and a decoded
// photo. The checks run from JSON type to URL form, Base64, size and signature, and the first one
// that fails decides the message.
Result<std::optional<DecodedPhoto>> decode_photo_data_url(const json& value) {
  if (value.is_null()) return std::optional<DecodedPhoto>();
  if (!value.is_string()) return ApiError::bad_request("照片格式无效");
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return std::optional<DecodedPhoto>();
  std::string_view subtype, payload;
  if (!match_photo_data_url(text, subtype, payload)) return ApiError::bad_request("照片仅支持 JPG、PNG 或 WebP");
  // Canonical decoding refuses missing padding and unused bits that are not zero. In "/9j/AB=="
  // the final B has the value 1, which leaves 0001 in the four unused bits, so the text is
  // refused.
  std::optional<std::string> bytes = base64_decode_canonical(payload);
  if (!bytes) return ApiError::bad_request("照片 Base64 格式无效");
  // The limit is on decoded bytes and includes kMaxPhotoBytes itself.
  if (bytes->empty() || bytes->size() > kMaxPhotoBytes) return ApiError::bad_request("照片须小于 5 MB");
  if (!has_signature(subtype, *bytes)) return ApiError::bad_request("照片内容与格式不符");
  // The MIME type comes from the declared subtype, which the signature check has just matched
  // against the content.
  return std::optional<DecodedPhoto>(DecodedPhoto{"image/" + std::string(subtype), std::move(*bytes)});
}

// 18 random bytes written as two hex digits each give 36 characters. Callers do not look for an
// existing record with the same id.
std::string generate_record_id() {
  unsigned char raw[18];
  fill_random(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (unsigned char b : raw) {
    // The high half goes first: 0x3F becomes "3" and then "f".
    id += kHex[b >> 4];
    id += kHex[b & 0x0F];
  }
  return id;
}

std::string generate_fpv_code() {
  char buf[16];
  // Zero padding keeps the length fixed: 1234 gives "FPV00001234". The largest value, 99,999,999,
  // has eight digits, so the text has 11 characters and fits the buffer with its terminator.
  std::snprintf(buf, sizeof buf, "FPV%08llu", static_cast<unsigned long long>(random_below(kFpvCodeSpace)));
  return buf;
}

// Writes the photos that are present and leaves the other slots as they are, so an empty entry
// never removes a stored photo. Call it inside a transaction, otherwise a failure on slot 2 leaves
// slot 1 already written.
Result<void> upsert_photos(Database& db, std::string_view id, const PhotoPair& photos) {
  for (std::int64_t slot = 1; slot <= 2; ++slot) {
    // Slots count from 1 in the table and from 0 in the pair.
    const auto& photo = photos[static_cast<std::size_t>(slot - 1)];
    if (!photo) continue;
    VANTOR_TRY(execute(db,
                       "INSERT INTO photos VALUES(?,?,?,?) ON CONFLICT(record_id,slot) DO UPDATE SET "
                       "mime_type=excluded.mime_type,image=excluded.image",
                       {id, slot, std::string_view(photo->mime_type), Blob(std::string_view(photo->bytes))}));
  }
  return {};
}

Result<Registration> check_registration(const json& body) {
  if (!body.is_object()) return ApiError::bad_request("登记内容格式无效");
  Registration r;
  r.serial = field_text(body, "serialNo");
  r.model = field_text(body, "modelName");
  r.owner = field_text(body, "ownerName");
  // Upper-casing before the pattern check and the later comparisons lets "fpv00001234" match a
  // stored "FPV00001234".
  r.code = unicode_upper(field_text(body, "uasCode"));

  // Keep the order of these checks: a body with several bad fields reports the first one, and
  // photos are decoded after the short texts have passed.
  if (!is_serial_no(r.serial)) return ApiError::bad_request("SN 须为 6–40 位字母、数字或连字符");
  if (utf16_length(r.model) > kModelMaxUnits) return ApiError::bad_request(kModelTooLong);
  if (utf16_length(r.owner) > kOwnerMaxUnits) return ApiError::bad_request(kOwnerTooLong);
  // An empty code is accepted and makes register_record pick one for a new record.
  if (!r.code.empty() && !is_uas_code(r.code)) return ApiError::bad_request("FPV 编号须为 FPV 加 8 位数字");
  VANTOR_ASSIGN(r.photos[0], decode_photo_data_url(member_or_null(body, "photo1")));
  VANTOR_ASSIGN(r.photos[1], decode_photo_data_url(member_or_null(body, "photo2")));
  return r;
}

Result<RecordEdit> check_edit(const json& body) {
  if (!body.is_object()) return ApiError::bad_request("登记内容格式无效");
  if (body.empty()) return ApiError::bad_request("登记修改仅支持机型、登记人与照片");
  for (const auto& [key, value] : body.items()) {
    (void)value;
    // One unknown key refuses the whole edit before a single value is looked at.
    if (key != "modelName" && key != "ownerName" && key != "photo1" && key != "photo2")
      return ApiError::bad_request("登记修改仅支持机型、登记人与照片");
  }
  RecordEdit e;
  VANTOR_ASSIGN(e.model, edit_text(body, "modelName", kModelMaxUnits));
  VANTOR_ASSIGN(e.owner, edit_text(body, "ownerName", kOwnerMaxUnits));
  for (std::size_t i = 0; i < 2; ++i) {
    const auto it = body.find(i == 0 ? "photo1" : "photo2");
    if (it == body.end()) continue;
    if (it->is_null()) {
      // Null marks the slot for removal and skips decoding, so one slot is never both removed and
      // replaced.
      e.remove[i] = true;
      continue;
    }
    VANTOR_ASSIGN(e.replace[i], decode_photo_data_url(*it));
    // An empty string decodes to no photo. It is refused here so that it cannot pass for either a
    // removal or a replacement.
    if (!e.replace[i]) return ApiError::bad_request("照片替换内容不能为空");
  }
  return e;
}

// Registers a new serial number or updates the record that already has it. The id, code and
// creation time of an existing record stay as they are.
Result<json> register_record(RegistryStore& store, const json& body) {
  VANTOR_ASSIGN(Registration checked, check_registration(body));
  const std::string& serial = checked.serial;
  const std::string& model = checked.model;
  const std::string& owner = checked.owner;
  const std::string& given_code = checked.code;
  const PhotoPair& photos = checked.photos;

  Database& db = store.db;
  json result;
  // The lookups and the insert share one write transaction, so no other connection can register
  // the same serial number or code between them.
  VANTOR_TRY(write_transaction(db, [&]() -> Result<void> {
    struct Known {
      std::string id, code;
    };
    VANTOR_ASSIGN(auto known, query_row(db, "SELECT id,uas_code FROM records WHERE serial_no=?", {serial},
                                        [](const Row& r) { return Known{r.text(0), r.text(1)}; }));
    std::string id;
    const bool existing = known.has_value();
    if (existing) {
      // Leaving the code out is fine for a known serial number; giving a different one is an
      // error, raised before the row is touched.
      if (!given_code.empty() && given_code != known->code) return ApiError::bad_request("该 SN 已登记其他 FPV 编号");
      id = known->id;
      // An empty text keeps the stored one, so registering again cannot clear a field. With model
      // "" and owner "O2", a row holding "M1" and "O1" ends up with "M1" and "O2".
      VANTOR_TRY(execute(db,
                         "UPDATE records SET model_name=CASE WHEN ?1='' THEN model_name ELSE ?1 END,"
                         "owner_name=CASE WHEN ?2='' THEN owner_name ELSE ?2 END WHERE id=?3",
                         {model, owner, id}));
    } else {
      std::string code = given_code;
      if (!code.empty()) {
        VANTOR_ASSIGN(bool taken, code_taken(db, code));
        if (taken) return ApiError::bad_request("该 FPV 编号已登记其他 SN");
      } else {
        // No retry limit: the code space (10^8) is far larger than any register this station keeps.
        for (;;) {
          code = generate_fpv_code();
          VANTOR_ASSIGN(bool taken, code_taken(db, code));
          if (!taken) break;
        }
      }
      id = generate_record_id();
      const std::string created_at = now_text(*store.clock);
      VANTOR_TRY(execute(db,
                         "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) "
                         "VALUES(?,?,?,?,?,?)",
                         {id, serial, code, model, owner, created_at}));
    }
    VANTOR_TRY(upsert_photos(db, id, photos));
    VANTOR_TRY(mark_archive_pending(db, true));
    // The read runs inside the transaction, so it sees the changes that are not committed yet, and
    // a failed read undoes them.
    VANTOR_ASSIGN(RecordView view, get_record(store, id));
    result = json::object();
    result["existing"] = existing;
    result["record"] = std::move(view);
    return {};
  }));
  // Reached after a successful COMMIT; a failed one returns its error above and the filled result
  // is dropped.
  return result;
}

Result<json> update_record(RegistryStore& store, std::string_view id, const json& body) {
  VANTOR_ASSIGN(RecordEdit edit, check_edit(body));
  const std::optional<std::string>& model = edit.model;
  const std::optional<std::string>& owner = edit.owner;
  const PhotoPair& replace = edit.replace;
  const std::array<bool, 2>& remove = edit.remove;

  Database& db = store.db;
  json result;
  VANTOR_TRY(write_transaction(db, [&]() -> Result<void> {
    VANTOR_ASSIGN(bool exists, record_exists(db, id));
    if (!exists) return ApiError::not_found("档案不存在");
    // An absent text is bound as NULL, which COALESCE turns into the stored value. A present but
    // empty text is not NULL and clears the column.
    const Param model_param = model ? Param(std::string_view(*model)) : Param(nullptr);
    const Param owner_param = owner ? Param(std::string_view(*owner)) : Param(nullptr);
    VANTOR_TRY(execute(db,
                       "UPDATE records SET model_name=COALESCE(?1,model_name),owner_name=COALESCE(?2,owner_name) "
                       "WHERE id=?3",
                       {model_param, owner_param, id}));
    for (std::size_t i = 0; i < 2; ++i)
      if (remove[i]) VANTOR_TRY(delete_slot(db, id, static_cast<std::int64_t>(i + 1)));
    VANTOR_TRY(upsert_photos(db, id, replace));
    // Removing either photo is enough to pass false, even if the same edit replaces the other one.
    VANTOR_TRY(mark_archive_pending(db, !remove[0] && !remove[1]));
    VANTOR_ASSIGN(RecordView view, get_record(store, id));
    result = json::object();
    result["record"] = std::move(view);
    return {};
  }));
  return result;
}

// The statement names the records table alone, yet the record's photo rows must go with it;
// DeleteRecordTakesItsPhotos checks that they do.
Result<json> delete_record(RegistryStore& store, std::string_view id) {
  Database& db = store.db;
  VANTOR_TRY(write_transaction(db, [&]() -> Result<void> {
    VANTOR_ASSIGN(bool exists, record_exists(db, id));
    if (!exists) return ApiError::not_found("档案不存在");
    VANTOR_TRY(execute(db, "DELETE FROM records WHERE id=?", {id}));
    return mark_archive_pending(db, false);
  }));
  return json{{"deleted", true}};
}

Result<json> delete_photo(RegistryStore& store, std::string_view id, std::int64_t slot) {
  // The slot is checked before the lookup, so a bad slot is a bad request even for an unknown
  // record.
  if (slot != 1 && slot != 2) return ApiError::bad_request("照片槽位无效");
  Database& db = store.db;
  VANTOR_TRY(write_transaction(db, [&]() -> Result<void> {
    VANTOR_ASSIGN(bool exists, record_exists(db, id));
    if (!exists) return ApiError::not_found("档案不存在");
    VANTOR_TRY(delete_slot(db, id, slot));
    // The marker is set whether or not the slot held a photo.
    return mark_archive_pending(db, false);
  }));
  return json{{"deleted", true}};
}

}  // namespace vantor::store
