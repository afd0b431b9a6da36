/*
 * Keeps position history in one SQLite file: opens and upgrades it, folds batches of positions
 * into encounters, and trims old days. Each write runs in one transaction that resolves a target's
 * number, stores the position, then extends or starts an encounter through the in-memory copy of
 * that target's newest one. Those copies change before the commit, so an object whose write failed
 * must not be used again. Retention goes by age first and then by size, both through the same
 * day-cutting step, which empties the encounter cache because it deletes rows the cache may point
 * to.
 */
#include "history/database.h"

#include <cmath>
#include <system_error>
#include <variant>

namespace vantor::history {

namespace fs = std::filesystem;
using store::ApiError;
using store::Result;

namespace {

// The recorder's connection or one reader's, each used by one thread at a time.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Runs on every open, so each statement must be repeatable. IF NOT EXISTS leaves an existing
// encounters table as it is, which is why the registered column listed here still has to be
// checked for separately.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS targets(
  number INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS positions(
  target INTEGER NOT NULL,
  s INTEGER NOT NULL,
  lon INTEGER NOT NULL,
  lat INTEGER NOT NULL,
  alt INTEGER NOT NULL,
  heading INTEGER NOT NULL,
  PRIMARY KEY(target, s)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS encounters(
  id INTEGER PRIMARY KEY,
  target INTEGER NOT NULL,
  first_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL,
  positions INTEGER NOT NULL,
  min_alt INTEGER NOT NULL,
  max_alt INTEGER NOT NULL,
  registered INTEGER);
CREATE INDEX IF NOT EXISTS encounters_by_last ON encounters(last_ms);
CREATE INDEX IF NOT EXISTS encounters_by_first ON encounters(first_ms);
CREATE INDEX IF NOT EXISTS encounters_by_target ON encounters(target, last_ms);
)sql";

// Covers the encounter list's filter, so that its count never reads the table. Created after the registered
// column, which an older file gains on opening.
constexpr const char* kWindowIndex =
    "CREATE INDEX IF NOT EXISTS encounters_by_window ON encounters(last_ms, first_ms, registered, target)";

// A file written before encounters kept their registration gains the column; its encounters stay unknown (NULL).
constexpr const char* kAddRegistered = "ALTER TABLE encounters ADD COLUMN registered INTEGER";

// Three outcomes reach the column: NULL for an id that is not in the map, 1 for true and 0 for
// false.
store::Param registration_of(const Registration& registered, const std::string& id) {
  auto it = registered.find(id);
  if (it == registered.end()) return nullptr;
  return std::int64_t{it->second ? 1 : 0};
}

// Rounds to the nearest integer, where a bare cast would cut towards zero: longitude 116.4 with
// factor 1e7 becomes 1164000000, altitude 100 with factor 10 becomes 1000.
std::int64_t scaled(double v, double factor) { return static_cast<std::int64_t>(std::llround(v * factor)); }

}  // namespace

fs::path history_db_path(const fs::path& data_root) { return data_root / "history" / "tracks.sqlite"; }

Result<HistoryDb> HistoryDb::open(const fs::path& file) {
  std::error_code ec;
  // A folder that already exists is not an error here, and the error_code overload reports failure
  // as a result instead of an exception.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return ApiError::internal(ec.message());
  auto opened = sqlite::Connection::open(file.string(), kOpenFlags);
  if (auto* err = std::get_if<sqlite::Error>(&opened)) return ApiError::sqlite(err->code, std::move(err->message));
  // Points into `opened`, which must stay in place until the connection is moved out in the final
  // return.
  auto* db = &std::get<sqlite::Connection>(opened);
  if (auto r = store::execute_batch(*db, kSchema); !r.ok()) return std::move(r).error();
  auto has_registered = store::query_row(*db, "SELECT count(*) FROM pragma_table_info('encounters') "
                                              "WHERE name = 'registered'",
                                         {}, [](const store::Row& row) { return row.integer(0); });
  if (!has_registered.ok()) return std::move(has_registered).error();
  if (!*has_registered || **has_registered == 0) {
    if (auto r = store::execute_batch(*db, kAddRegistered); !r.ok()) return std::move(r).error();
  }
  if (auto r = store::execute_batch(*db, kWindowIndex); !r.ok()) return std::move(r).error();
  return HistoryDb(std::move(*db));
}

// Looks in the cache, then inserts the id if new, then reads its number back. The read is needed
// because an insert that hits an existing id does nothing and so yields no row id.
Result<std::int64_t> HistoryDb::target_number(const std::string& id) {
  if (auto it = targets_.find(id); it != targets_.end()) return it->second;
  auto r = store::execute(db_, "INSERT INTO targets(id) VALUES(?1) ON CONFLICT(id) DO NOTHING", {id});
  if (!r.ok()) return std::move(r).error();
  auto n = store::query_row(db_, "SELECT number FROM targets WHERE id = ?1", {id},
                            [](const store::Row& row) { return row.integer(0); });
  if (!n.ok()) return std::move(n).error();
  if (!*n) return ApiError::internal("history target vanished");
  targets_.emplace(id, **n);
  return **n;
}

// The map is ordered by id and then second, so each target's positions arrive oldest first, as the
// gap test below needs. An error at any position ends the transaction with that error.
Result<void> HistoryDb::write(const PendingPositions& pending, const Registration& registered) {
  return store::write_transaction(db_, [&]() -> Result<void> {
    for (const auto& [key, p] : pending) {
      auto number = target_number(key.first);
      if (!number.ok()) return std::move(number).error();
      const std::int64_t target = *number;
      const store::Param registration = registration_of(registered, key.first);
      const auto alt = scaled(p.altitude_m, 10);
      auto r = store::execute(db_,
                              "INSERT OR REPLACE INTO positions(target, s, lon, lat, alt, heading) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                              {target, static_cast<std::int64_t>(key.second), scaled(p.longitude, 1e7),
                               scaled(p.latitude, 1e7), alt, scaled(p.heading_deg, 10)});
      if (!r.ok()) return r;

      auto cached = open_.find(target);
      // A target without encounters is cached as an empty optional, so the table is asked once per
      // target until the cache is cleared.
      if (cached == open_.end()) {
        auto found = store::query_row(
            db_, "SELECT id, last_ms FROM encounters WHERE target = ?1 ORDER BY last_ms DESC LIMIT 1", {target},
            [](const store::Row& row) { return Open{row.integer(0), static_cast<std::uint64_t>(row.integer(1))}; });
        if (!found.ok()) return std::move(found).error();
        cached = open_.emplace(target, *found).first;
      }
      // A reference into the cache, so the assignments below update the cached entry itself.
      auto& open = cached->second;
      const std::uint64_t t_ms = key.second * 1000;  // stored times are whole seconds
      const auto t = static_cast<std::int64_t>(t_ms);
      // The order of the tests matters: the times are unsigned, and subtracting a later last_ms
      // would wrap to a huge gap. A gap of exactly 60000 ms extends the encounter, 61000 ms starts
      // a new one.
      if (open && t_ms >= open->last_ms && t_ms - open->last_ms <= kEncounterGapMs) {
        // A later position in the second last stored replaces it rather than adding one.
        const std::int64_t added = t_ms == open->last_ms ? 0 : 1;
        // The registration is overwritten on each update, so an id absent from this batch's map
        // turns the value back to NULL.
        r = store::execute(db_,
                           "UPDATE encounters SET last_ms = ?2, positions = positions + ?3, "
                           "min_alt = min(min_alt, ?4), max_alt = max(max_alt, ?4), registered = ?5 WHERE id = ?1",
                           {open->encounter, t, added, alt, registration});
        if (!r.ok()) return r;
        open->last_ms = t_ms;
      } else if (!open || t_ms > open->last_ms) {
        // The first position supplies both ends of the time span and both altitude bounds.
        r = store::execute(db_,
                           "INSERT INTO encounters(target, first_ms, last_ms, positions, min_alt, max_alt, registered) "
                           "VALUES(?1, ?2, ?2, 1, ?3, ?3, ?4)",
                           {target, t, alt, registration});
        if (!r.ok()) return r;
        // The encounters id is the table's INTEGER PRIMARY KEY and therefore its rowid, so the
        // last insert's rowid identifies the new encounter.
        open = Open{db_.last_insert_rowid(), t_ms};
      }
      // A position older than the target's newest encounter (a clock step back) is stored but not counted.
    }
    return {};
  });
}

// Deleted rows leave free pages in the file rather than shrinking it, so free pages are
// subtracted. With 1000 pages, 200 of them free, at 4096 bytes, the result is 3276800.
Result<std::uint64_t> HistoryDb::used_bytes() {
  auto pages = store::query_row(
      db_, "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count), "
           "(SELECT page_size FROM pragma_page_size)",
      {}, [](const store::Row& row) { return static_cast<std::uint64_t>(row.integer(0) * row.integer(1)); });
  if (!pages.ok()) return std::move(pages).error();
  return pages->value_or(0);
}

// Finds the affected targets through their encounters, so this must happen before any encounter is
// deleted. Deleting per target lets the (target, s) key locate the rows. Callers pass whole-day
// cutoffs, so dividing by 1000 is exact.
Result<void> HistoryDb::drop_before(std::uint64_t cutoff_ms) {
  const auto cutoff = static_cast<std::int64_t>(cutoff_ms);
  auto r = store::write_transaction(db_, [&]() -> Result<void> {
    auto targets = store::query_rows(db_, "SELECT DISTINCT target FROM encounters WHERE first_ms < ?1", {cutoff},
                                     [](const store::Row& row) { return row.integer(0); });
    if (!targets.ok()) return std::move(targets).error();
    for (const auto target : *targets) {
      auto d = store::execute(db_, "DELETE FROM positions WHERE target = ?1 AND s < ?2", {target, cutoff / 1000});
      if (!d.ok()) return d;
    }
    // Encounters reaching over the cutoff keep their later part.
    if (auto d = store::execute(db_, "DELETE FROM encounters WHERE last_ms < ?1", {cutoff}); !d.ok()) return d;
    // After the delete, the rows still starting before the cutoff are those that reach over it.
    // The position at last_ms is at or after the cutoff and was kept, so min(s) finds a row and
    // the NOT NULL first_ms holds.
    return store::execute(db_,
                          "UPDATE encounters SET "
                          "first_ms = (SELECT min(s) * 1000 FROM positions p WHERE p.target = encounters.target "
                          "  AND p.s * 1000 BETWEEN ?1 AND encounters.last_ms), "
                          "positions = (SELECT count(*) FROM positions p WHERE p.target = encounters.target "
                          "  AND p.s * 1000 BETWEEN ?1 AND encounters.last_ms) "
                          "WHERE first_ms < ?1",
                          {cutoff});
  });
  // A cached id may belong to a deleted encounter, and an update by that id would match no row
  // without any error. Target numbers stay cached because target rows are not deleted here.
  open_.clear();
  return r;
}

Result<void> HistoryDb::retain(std::uint64_t now_ms, const Retention& r) {
  const std::uint64_t today = now_ms / kDayMs;
  // Zero days turns the age limit off, and the second test keeps the unsigned subtraction from
  // wrapping. With today = 20000 and 30 days, the cutoff is day 19971, leaving 30 days including
  // today.
  if (r.days > 0 && today + 1 > r.days) {
    if (auto d = drop_before((today + 1 - r.days) * kDayMs); !d.ok()) return d;
  }
  // Each pass removes the oldest day that has an encounter, moving the earliest start forward, so
  // the loop ends at the size limit, at an empty table or at today.
  for (;;) {
    auto used = used_bytes();
    if (!used.ok()) return std::move(used).error();
    if (*used <= r.bytes) return {};
    // min() over an empty table still returns one row holding NULL, mapped to -1 to end the loop
    // without an error.
    auto oldest = store::query_row(db_, "SELECT min(first_ms) FROM encounters", {},
                                   [](const store::Row& row) { return row.is_null(0) ? -1 : row.integer(0); });
    if (!oldest.ok()) return std::move(oldest).error();
    if (!*oldest || **oldest < 0) return {};
    const std::uint64_t day = static_cast<std::uint64_t>(**oldest) / kDayMs;
    if (day >= today) return {};
    if (auto d = drop_before((day + 1) * kDayMs); !d.ok()) return d;
  }
}

}  // namespace vantor::history
