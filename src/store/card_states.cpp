/*
 * Keeps one row per card id in a temporary SQLite table and converts between those rows and
 * CardState values. Loading first runs the schema batch, then reads the whole table into a map. It
 * must therefore come before the first save or forget on a connection, since neither creates the
 * table.
 */
#include "store/card_states.h"

namespace vantor::store {
namespace {

// IF NOT EXISTS lets every load run this batch again without losing the rows already stored.
constexpr const char* kCardStateSchema =
    "CREATE TEMP TABLE IF NOT EXISTS vantor_archive_cards(id TEXT PRIMARY KEY,fields TEXT NOT NULL,"
    "size INTEGER NOT NULL,mtime_ns INTEGER NOT NULL,inode INTEGER NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_photo_insert AFTER INSERT ON main.photos "
    "BEGIN DELETE FROM vantor_archive_cards WHERE id=new.record_id; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_photo_update AFTER UPDATE ON main.photos "
    "BEGIN DELETE FROM vantor_archive_cards WHERE id=old.record_id OR id=new.record_id; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS vantor_archive_photo_delete AFTER DELETE ON main.photos "
    "BEGIN DELETE FROM vantor_archive_cards WHERE id=old.record_id; END;";

}  // namespace

Result<std::unordered_map<std::string, CardState>> load_card_states(Database& db) {
  VANTOR_TRY(execute_batch(db, kCardStateSchema));
  std::unordered_map<std::string, CardState> out;
  VANTOR_TRY(for_each_row(db, "SELECT id,fields,size,mtime_ns,inode FROM temp.vantor_archive_cards", {},
                          [&](const Row& r) {
                            out[r.text(0)] = CardState{r.text(1), r.integer(2), r.integer(3), r.integer(4)};
                          }));
  return out;
}

// The id is the primary key, so a second save for it replaces the whole row instead of failing.
Result<void> save_card_state(Database& db, std::string_view id, const CardState& s) {
  return execute(db,
                 "INSERT OR REPLACE INTO temp.vantor_archive_cards(id,fields,size,mtime_ns,inode) "
                 "VALUES(?1,?2,?3,?4,?5)",
                 {id, std::string_view(s.fields), s.size, s.mtime_ns, s.inode});
}

// An id with no row deletes nothing and is not an error.
Result<void> forget_card_state(Database& db, std::string_view id) {
  return execute(db, "DELETE FROM temp.vantor_archive_cards WHERE id=?1", {id});
}

}  // namespace vantor::store
