// The registry database: file location, schema, opening (with the legacy import) and the archive marker. The store
// owns the register's SQL: the records, the photos, the marker and the change log the archive reads; no other
// module writes SQL against it. Everything here runs on the database thread only (database_thread.h), except the
// read-only connections of open_registry_reader. Knows nothing of HTTP, the archive folder or the record's links, and
// holds no state for the modules above it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "store/api_error.h"
#include "store/sqlite.h"

namespace vantor::store {

// Owned by the database thread and never shared; or, opened by open_registry_reader, by the one job that reads
// through it.
struct RegistryStore {
  std::filesystem::path data_root;
  Database db;
  const Clock* clock = &system_wall_clock();  // registration times; must outlive the store
};

// "registry/data" under the data root: the database, the single-instance lock and the earlier version's files.
std::filesystem::path registry_data_dir(const std::filesystem::path& data_root);

// Creates "registry/data", opens "registry/data/registry.sqlite", applies the schema, runs the one-time legacy
// import of "records.json" and merges the legacy "archive-pending.json" marker.
Result<RegistryStore> open_registry_store(const std::filesystem::path& data_root);

// A read-only connection of its own to the live register (already opened by open_registry_store), for work that
// reads one moment of it off the database thread (exports). Any thread; use it on one thread at a time.
Result<RegistryStore> open_registry_reader(const std::filesystem::path& data_root);

// How many records a copy of the register holds, read without changing the file (opened read-only and immutable);
// nullopt when the file is missing or is not a readable register.
std::optional<std::uint64_t> records_in_copy(const std::filesystem::path& copy);

enum class ArchivePending { None, Retain, Delete };

Result<ArchivePending> read_archive_pending(Database& db);

// Removes the marker: the archive folder is in step with the database.
Result<void> clear_archive_pending(Database& db);

// The same, in one transaction with recording the token of the archive manifest that describes the folder now
// ("" records none). Every write sets the marker, so a token read while no marker is set says that the register is
// exactly as it was when the manifest with that token was written.
Result<void> clear_archive_pending(Database& db, std::string_view manifest_token);

// The token the last completed synchronisation recorded; "" when there is none.
Result<std::string> read_archive_manifest_token(Database& db);

// The register's schema cookie (SQLite's schema_version of "main"): it changes with every change of the schema.
Result<std::int64_t> schema_version(Database& db);

// retain=false stores 'delete'; retain=true stores 'retain' unless 'delete' is already stored.
// Runs inside the caller's transaction when there is one.
Result<void> mark_archive_pending(Database& db, bool retain);

// Exactly 36 bytes, each 0-9 or a-f.
bool is_record_id(std::string_view text);

// A serial number (SN): 6 to 40 bytes, each A-Z, a-z, 0-9 or '-'.
bool is_serial_no(std::string_view text);

// An FPV code: "FPV" followed by exactly 8 ASCII digits.
bool is_uas_code(std::string_view text);

// The longest model and registrant texts, in UTF-16 code units, and the messages that refuse longer ones.
inline constexpr std::size_t kModelMaxUnits = 60;
inline constexpr std::size_t kOwnerMaxUnits = 40;
inline constexpr const char* kModelTooLong = "机型不能超过 60 字符";
inline constexpr const char* kOwnerTooLong = "登记人不能超过 40 字符";

}  // namespace vantor::store
