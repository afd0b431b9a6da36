#include "store/change_log.h"

namespace vantor::store {
namespace {

// TEMP objects live only as long as the connection and never reach the database file or its copy. An id may appear
// more than once. (No unique key: a trigger's own conflict clause would give way to that of the statement that
// fired it.)
constexpr const char* kChangeLogSchema =
    "CREATE TEMP TABLE IF NOT EXISTS vantor_archive_changes(id TEXT NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_record_insert AFTER INSERT ON main.records "
    "BEGIN INSERT INTO vantor_archive_changes VALUES(new.id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_record_update AFTER UPDATE ON main.records "
    "BEGIN INSERT INTO vantor_archive_changes VALUES(old.id),(new.id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_record_delete AFTER DELETE ON main.records "
    "BEGIN INSERT INTO vantor_archive_changes VALUES(old.id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_photo_insert AFTER INSERT ON main.photos "
    "BEGIN INSERT INTO vantor_archive_changes VALUES(new.record_id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_photo_update AFTER UPDATE ON main.photos "
    "BEGIN INSERT INTO vantor_archive_changes VALUES(old.record_id),(new.record_id); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_photo_delete AFTER DELETE ON main.photos "
    "BEGIN INSERT INTO vantor_archive_changes VALUES(old.record_id); END;";

}  // namespace

Result<void> track_record_changes(RegistryStore& store) { return execute_batch(store.db, kChangeLogSchema); }

Result<std::vector<std::string>> records_changed_since_sync(RegistryStore& store) {
  std::vector<std::string> ids;
  auto collect = [&](const Row& r) { ids.push_back(r.text(0)); };
  VANTOR_TRY(for_each_row(store.db, "SELECT DISTINCT id FROM temp.vantor_archive_changes", {}, collect));
  return ids;
}

Result<void> clear_record_changes(RegistryStore& store) {
  return execute(store.db, "DELETE FROM temp.vantor_archive_changes");
}

}  // namespace vantor::store
