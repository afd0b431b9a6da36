#include "store/registry_store.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "store/legacy.h"

namespace vantor::store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema =
    "PRAGMA foreign_keys=ON; CREATE TABLE IF NOT EXISTS records(id TEXT PRIMARY KEY,serial_no TEXT NOT NULL "
    "UNIQUE,uas_code TEXT NOT NULL UNIQUE,model_name TEXT NOT NULL DEFAULT '',owner_name TEXT NOT NULL DEFAULT "
    "'',created_at TEXT NOT NULL); CREATE TABLE IF NOT EXISTS photos(record_id TEXT NOT NULL REFERENCES "
    "records(id) ON DELETE CASCADE,slot INTEGER NOT NULL CHECK(slot IN (1,2)),mime_type TEXT NOT NULL,image BLOB "
    "NOT NULL,PRIMARY KEY(record_id,slot)); CREATE TABLE IF NOT EXISTS registry_meta(key TEXT PRIMARY KEY,value "
    "TEXT NOT NULL);"
    " CREATE INDEX IF NOT EXISTS records_serial_no_lower ON records(lower(serial_no));"
    // The list order (newest registration first) read from an index instead of a sort of the whole table.
    " CREATE INDEX IF NOT EXISTS records_by_created ON records(created_at DESC,id DESC);";

// The search index of the record list: every searched column as lower() gives it, split into the trigrams of its
// characters (case_sensitive: lower() has already folded what the matching rule folds, ASCII letters only), with
// their positions (detail=full), so that a text's trigrams found as one phrase are the text found within one column
// and the index alone answers a search. No column sizes: nothing ranks. Contentless, keyed by the record's rowid.
// A register whose index was made by another definition gets it dropped and made again from this one.
constexpr std::string_view kSearchTable =
    "CREATE VIRTUAL TABLE records_search USING fts5(serial_no,uas_code,model_name,owner_name,created_at,"
    "content='',detail=full,columnsize=0,tokenize='trigram case_sensitive 1')";

// Drops the search index and its triggers, whichever exist (an index of another definition).
constexpr const char* kDropSearchIndex =
    "DROP TRIGGER IF EXISTS records_search_insert; DROP TRIGGER IF EXISTS records_search_delete; "
    "DROP TRIGGER IF EXISTS records_search_update; DROP TABLE IF EXISTS records_search;";

// After kSearchTable: the triggers that keep the index in step, which hand it the same lower() texts to delete that
// they gave it to insert, and the index filled from the records. Run in one transaction with kSearchTable, so a
// register never holds the triggers without the filled index.
constexpr const char* kSearchIndexFill =
    "CREATE TRIGGER records_search_insert AFTER INSERT ON records BEGIN "
    "INSERT INTO records_search(rowid,serial_no,uas_code,model_name,owner_name,created_at) VALUES(new.rowid,"
    "lower(new.serial_no),lower(new.uas_code),lower(new.model_name),lower(new.owner_name),lower(new.created_at));"
    " END;"
    "CREATE TRIGGER records_search_delete AFTER DELETE ON records BEGIN "
    "INSERT INTO records_search(records_search,rowid,serial_no,uas_code,model_name,owner_name,created_at) VALUES("
    "'delete',old.rowid,lower(old.serial_no),lower(old.uas_code),lower(old.model_name),lower(old.owner_name),"
    "lower(old.created_at)); END;"
    "CREATE TRIGGER records_search_update AFTER UPDATE ON records BEGIN "
    "INSERT INTO records_search(records_search,rowid,serial_no,uas_code,model_name,owner_name,created_at) VALUES("
    "'delete',old.rowid,lower(old.serial_no),lower(old.uas_code),lower(old.model_name),lower(old.owner_name),"
    "lower(old.created_at));"
    "INSERT INTO records_search(rowid,serial_no,uas_code,model_name,owner_name,created_at) VALUES(new.rowid,"
    "lower(new.serial_no),lower(new.uas_code),lower(new.model_name),lower(new.owner_name),lower(new.created_at));"
    " END;"
    "INSERT INTO records_search(rowid,serial_no,uas_code,model_name,owner_name,created_at) SELECT rowid,"
    "lower(serial_no),lower(uas_code),lower(model_name),lower(owner_name),lower(created_at) FROM records;";

// Makes the search index of kSearchTable unless the register already has it; inside the open's transaction.
Result<void> ensure_search_index(Database& db) {
  VANTOR_ASSIGN(auto made_by, query_row(db, "SELECT sql FROM sqlite_master WHERE name='records_search'", {},
                                        [](const Row& r) { return r.text(0); }));
  if (made_by && *made_by == kSearchTable) return {};
  if (made_by) VANTOR_TRY(execute_batch(db, kDropSearchIndex));
  VANTOR_TRY(execute(db, kSearchTable));
  return execute_batch(db, kSearchIndexFill);
}

constexpr std::string_view kReadPending = "SELECT value FROM registry_meta WHERE key='archive_pending'";

ApiError io_error(const std::error_code& ec) { return ApiError::internal(ec.message()); }

// Metadata readable counts as "the file is there"; any failure counts as no file.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec && fs::exists(p, ec) && !ec;
}

Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return ApiError::internal(std::error_code(errno, std::generic_category()).message());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ApiError::internal(std::error_code(errno, std::generic_category()).message());
  return data;
}

}  // namespace

std::variant<std::vector<LegacyRecord>, std::string> parse_legacy_records(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f'))
    text.remove_prefix(1);
  auto parsed = parse_json(text, {.reject_duplicate_keys = true});
  if (auto* err = std::get_if<std::string>(&parsed)) return *err;
  const auto& doc = std::get<nlohmann::json>(parsed);
  if (!doc.is_array()) return std::string("应为 JSON 数组");

  std::vector<LegacyRecord> out;
  out.reserve(doc.size());
  static constexpr const char* kKeys[] = {"id", "serialNo", "uasCode", "modelName", "ownerName", "createdAt"};
  for (std::size_t n = 0; n < doc.size(); ++n) {
    const auto& el = doc[n];
    const std::string where = "第 " + std::to_string(n + 1) + " 个元素";
    const nlohmann::json* fields[6] = {};
    if (el.is_object()) {
      for (int k = 0; k < 6; ++k)
        if (auto it = el.find(kKeys[k]); it != el.end()) fields[k] = &*it;
    } else if (el.is_array()) {
      if (el.size() != 6) return where + "：数组须有 6 个值";
      for (int k = 0; k < 6; ++k) fields[k] = &el[static_cast<std::size_t>(k)];
    } else {
      return where + "：应为对象";
    }
    LegacyRecord rec;
    std::string* required[] = {&rec.id, &rec.serial_no, &rec.uas_code, nullptr, nullptr, &rec.created_at};
    std::optional<std::string>* optional[] = {nullptr, nullptr, nullptr, &rec.model_name, &rec.owner_name, nullptr};
    for (int k = 0; k < 6; ++k) {
      const nlohmann::json* f = fields[k];
      if (required[k]) {
        if (!f) return where + "：缺少字段 " + kKeys[k];
        if (!f->is_string()) return where + "：字段 " + kKeys[k] + " 应为字符串";
        *required[k] = f->get<std::string>();
      } else if (f && !f->is_null()) {
        if (!f->is_string()) return where + "：字段 " + kKeys[k] + " 应为字符串或 null";
        *optional[k] = f->get<std::string>();
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

const char* legacy_rule_failure(const LegacyRecord& r) {
  if (!is_record_id(r.id)) return "档案 ID 无效";
  if (!is_serial_no(r.serial_no)) return "serialNo 须为 6–40 位字母、数字或连字符";
  if (!is_uas_code(r.uas_code)) return "uasCode 须为 FPV 加 8 位数字";
  if (r.model_name && utf16_length(*r.model_name) > kModelMaxUnits) return kModelTooLong;
  if (r.owner_name && utf16_length(*r.owner_name) > kOwnerMaxUnits) return kOwnerTooLong;
  if (!is_rfc3339_datetime(r.created_at)) return "createdAt 须为有效的带时区 ISO 时间";
  return nullptr;
}

Result<bool> parse_legacy_marker(std::string_view text) {
  auto parsed = parse_json(text);
  if (auto* err = std::get_if<std::string>(&parsed)) return ApiError::internal("旧同步状态无效：" + *err);
  const auto& doc = std::get<nlohmann::json>(parsed);
  const auto it = doc.is_object() ? doc.find("retainPrevious") : doc.end();
  if (!doc.is_object() || it == doc.end() || !it->is_boolean()) return ApiError::internal("旧同步状态格式无效");
  return it->get<bool>();
}

namespace {

Result<void> import_legacy_records(Database& db, std::string_view text) {
  auto parsed = parse_legacy_records(text);
  if (auto* err = std::get_if<std::string>(&parsed)) return ApiError::internal("旧登记文件无效：" + *err);
  const auto& records = std::get<std::vector<LegacyRecord>>(parsed);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (const char* why = legacy_rule_failure(records[i]))
      return ApiError::internal("旧登记文件第 " + std::to_string(i + 1) + " 条记录无效：" + why +
                                "；本次导入已全部回滚");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    auto inserted = execute(db,
                            "INSERT INTO records(id,serial_no,uas_code,model_name,owner_name,created_at) "
                            "VALUES(?,?,?,?,?,?)",
                            {r.id, r.serial_no, r.uas_code, std::string_view(r.model_name.value_or("")),
                             std::string_view(r.owner_name.value_or("")), r.created_at});
    if (!inserted.ok()) {
      ApiError cause = inserted.error().wrapped("旧登记文件第 " + std::to_string(i + 1) + " 条记录导入失败：");
      cause.message += "；本次导入已全部回滚";
      return cause;
    }
  }
  return {};
}

// Merges the legacy marker file into registry_meta, inside the open's transaction.
Result<void> migrate_legacy_marker(Database& db, const fs::path& marker) {
  if (!metadata_readable(marker)) return {};
  VANTOR_ASSIGN(std::string text, read_file(marker));
  VANTOR_ASSIGN(bool retain, parse_legacy_marker(text));
  return mark_archive_pending(db, retain);
}

}  // namespace

bool is_serial_no(std::string_view text) {
  if (text.size() < 6 || text.size() > 40) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '-') return false;
  return true;
}

bool is_uas_code(std::string_view text) {
  if (text.size() != 11 || !text.starts_with("FPV")) return false;
  for (char c : text.substr(3))
    if (!is_ascii_digit(c)) return false;
  return true;
}

bool is_record_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (char c : text)
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

Result<ArchivePending> read_archive_pending(Database& db) {
  VANTOR_ASSIGN(auto value, query_row(db, kReadPending, {}, [](const Row& r) { return r.text(0); }));
  if (!value) return ArchivePending::None;
  if (*value == "retain") return ArchivePending::Retain;
  if (*value == "delete") return ArchivePending::Delete;
  return ApiError::internal("同步状态损坏");
}

Result<void> clear_archive_pending(Database& db) {
  return execute(db, "DELETE FROM registry_meta WHERE key='archive_pending'");
}

Result<std::string> read_archive_manifest_token(Database& db) {
  VANTOR_ASSIGN(auto value, query_row(db, "SELECT value FROM registry_meta WHERE key='archive_manifest'", {},
                                      [](const Row& r) { return r.text(0); }));
  return value.value_or("");
}

Result<std::int64_t> schema_version(Database& db) {
  VANTOR_ASSIGN(auto value, query_row(db, "PRAGMA main.schema_version", {}, [](const Row& r) { return r.integer(0); }));
  return value.value_or(0);
}

Result<void> clear_archive_pending(Database& db, std::string_view manifest_token) {
  return write_transaction(db, [&]() -> Result<void> {
    VANTOR_TRY(clear_archive_pending(db));
    if (manifest_token.empty()) return execute(db, "DELETE FROM registry_meta WHERE key='archive_manifest'");
    return execute(db,
                   "INSERT INTO registry_meta(key,value) VALUES('archive_manifest',?1) ON CONFLICT(key) DO UPDATE "
                   "SET value=excluded.value",
                   {manifest_token});
  });
}

Result<void> mark_archive_pending(Database& db, bool retain) {
  VANTOR_ASSIGN(auto stored, query_row(db, kReadPending, {}, [](const Row& r) { return r.text(0); }));
  const bool keep_delete = stored && *stored == "delete";
  const std::string_view value = (!retain || keep_delete) ? "delete" : "retain";
  return execute(db,
                 "INSERT INTO registry_meta(key,value) VALUES('archive_pending',?1) ON CONFLICT(key) DO UPDATE SET "
                 "value=excluded.value",
                 {value});
}

fs::path registry_data_dir(const fs::path& data_root) { return data_root / "registry/data"; }

std::optional<std::uint64_t> records_in_copy(const fs::path& copy) {
  std::error_code ec;
  if (!fs::is_regular_file(copy, ec)) return std::nullopt;
  // A URI so that "immutable=1" applies: SQLite then creates no journal and takes no lock beside the copy.
  std::string uri = "file:";
  for (const unsigned char c : copy.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  uri += "?immutable=1";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return std::nullopt;
  auto count = query_row(db, "SELECT COUNT(*) FROM records", {}, [](const Row& r) { return r.integer(0); });
  if (!count.ok() || !*count) return std::nullopt;
  return static_cast<std::uint64_t>(**count);
}

Result<RegistryStore> open_registry_reader(const fs::path& data_root) {
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2((registry_data_dir(data_root) / "registry.sqlite").c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return raw ? sqlite_error(db) : ApiError::sqlite(rc, sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) return sqlite_error(db);
  return RegistryStore{data_root, std::move(db), &system_wall_clock()};
}

Result<RegistryStore> open_registry_store(const fs::path& data_root) {
  const fs::path data_dir = registry_data_dir(data_root);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return io_error(ec);

  VANTOR_ASSIGN(Database db, Database::open((data_dir / "registry.sqlite").string()));
  if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK) return sqlite_error(db);
  // WAL, so that an export reading one moment of the register on a connection of its own neither waits for the
  // database thread's writes nor holds them up. A register of the earlier version is converted on its first open;
  // synchronous=FULL keeps every committed write on disk as the rollback journal did.
  VANTOR_TRY(execute_batch(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL"));
  VANTOR_TRY(execute_batch(db, kSchema));

  const fs::path legacy_records = data_dir / "records.json";
  const fs::path legacy_marker = data_dir / "archive-pending.json";
  VANTOR_TRY(write_transaction(db, [&]() -> Result<void> {
    // Before the legacy import, so that its records reach the index through the triggers.
    VANTOR_TRY(ensure_search_index(db));
    VANTOR_ASSIGN(auto done, query_row(db, "SELECT EXISTS(SELECT 1 FROM registry_meta WHERE key='legacy_import_done')",
                                       {}, [](const Row& r) { return r.integer(0) != 0; }));
    if (!done.value_or(false)) {
      VANTOR_ASSIGN(auto count,
                    query_row(db, "SELECT COUNT(*) FROM records", {}, [](const Row& r) { return r.integer(0); }));
      if (count.value_or(0) == 0 && metadata_readable(legacy_records)) {
        VANTOR_ASSIGN(std::string text, read_file(legacy_records));
        if (!is_valid_utf8(text)) return ApiError::internal("stream did not contain valid UTF-8");
        VANTOR_TRY(import_legacy_records(db, text));
        VANTOR_TRY(mark_archive_pending(db, true));
      }
      VANTOR_TRY(execute(db, "INSERT INTO registry_meta VALUES('legacy_import_done','1')"));
    }
    return migrate_legacy_marker(db, legacy_marker);
  }));

  if (metadata_readable(legacy_marker)) {
    fs::remove(legacy_marker, ec);
    if (ec) return io_error(ec);
  }
  return RegistryStore{data_root, std::move(db), &system_wall_clock()};
}

}  // namespace vantor::store
