// The history database "history/tracks.sqlite": its schema, the recorder's writes, retention and the queries of the
// history API. A HistoryDb is used by one thread at a time (the recorder's connection, or one reader on the
// blocking pool); readers open their own connection, which WAL lets run beside the writer. A database of its own on
// the SQLite layer, apart from the registry's: its SQL stays in this module.
//
// Storage: one row per target per second in a WITHOUT ROWID table keyed by (target number, second), with scaled
// integers: longitude and latitude in 1e-7 degrees, altitude in decimetres, heading in tenths of a degree. A stored
// position's time is its second (the position is the newest accepted in it), which keeps a row near 30 bytes on disk.
// Encounters are kept up to date by the writer, so listing them never scans positions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sqlite/sqlite.h"
#include "store/sqlite.h"

namespace vantor::history {

inline constexpr std::uint64_t kEncounterGapMs = 60000;  // a longer gap starts a new encounter
inline constexpr std::uint64_t kDayMs = 86400000;

// Whole days (UTC) are dropped, oldest first, until both limits hold; the current day is never dropped for size.
struct Retention {
  std::uint32_t days = 30;
  std::uint64_t bytes = std::uint64_t{1} << 30;  // pages in use by the main database file
};

struct Position {
  std::uint64_t t_ms = 0;  // when the table accepted it; stored as its whole second
  double longitude = 0;
  double latitude = 0;
  float altitude_m = 0;
  float heading_deg = 0;
};

// The newest position per (target, second) waiting to be written, in write order.
using PendingPositions = std::map<std::pair<std::string, std::uint64_t>, Position>;
// Target id -> whether it was registered when its positions were accepted; an id absent is unknown.
using Registration = std::unordered_map<std::string, bool>;

struct Encounter {
  std::int64_t id = 0;
  std::string target_id;
  std::uint64_t first_ms = 0;
  std::uint64_t last_ms = 0;
  std::uint64_t positions = 0;
  double min_altitude_m = 0;
  double max_altitude_m = 0;
  std::optional<bool> registered;  // at the last sighting; nullopt when the register could not be asked
};

std::filesystem::path history_db_path(const std::filesystem::path& data_root);

class HistoryDb {
 public:
  // Creates the folder, the file and the schema when missing.
  static store::Result<HistoryDb> open(const std::filesystem::path& file);

  // Stores `pending` and extends or starts the targets' encounters, in one transaction; each encounter written
  // takes the registration of its target from `registered`.
  store::Result<void> write(const PendingPositions& pending, const Registration& registered = {});
  // Drops whole days by `r`, relative to `now_ms`.
  store::Result<void> retain(std::uint64_t now_ms, const Retention& r);
  // Bytes of the pages in use in the main file.
  store::Result<std::uint64_t> used_bytes();

  sqlite::Connection& connection() { return db_; }

 private:
  struct Open {
    std::int64_t encounter = 0;
    std::uint64_t last_ms = 0;
  };
  explicit HistoryDb(sqlite::Connection db) : db_(std::move(db)) {}
  store::Result<std::int64_t> target_number(const std::string& id);
  store::Result<void> drop_before(std::uint64_t cutoff_ms);

  sqlite::Connection db_;
  // Caches of rows this connection has committed or read; dropped with the connection after a failed write.
  std::unordered_map<std::string, std::int64_t> targets_;
  std::unordered_map<std::int64_t, std::optional<Open>> open_;  // target number -> its newest encounter
};

}  // namespace vantor::history
