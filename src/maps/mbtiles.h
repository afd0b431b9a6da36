// Every MBTiles access of the map service: the lookup in an offline file and the prepare job's writer. All SQL of
// the map module is in mbtiles.cpp. Blocking: callers run it on the blocking pool or a job thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "area.h"
#include "tiles.h"

namespace vantor::maps {

// An MBTiles lookup that has not finished after this much work is interrupted and counts as absent.
inline constexpr std::chrono::milliseconds kMbtilesWorkLimit{200};

// "offline/{layer}.mbtiles": opened read-only for this lookup, scheme "xyz" read as is, anything else as TMS.
// Any SQLite error, and a lookup interrupted after kMbtilesWorkLimit, counts as absent. Waits while the station's
// own writer commits to the same layer's file.
std::optional<Tile> read_mbtiles(const MapsFolder& maps, const TileAddress& a);

// Rolls back what a crashed writer left half-committed in "offline/{layer}.mbtiles" (its "-journal" file), so that
// lookups, which never see the journal, read a whole file. Nothing when there is no journal.
void recover_mbtiles(const MapsFolder& maps, std::string_view layer);

// The station's own MBTiles file of one layer ("offline/{layer}.mbtiles", scheme "xyz"), created when missing.
// Tiles are written in transactions with a rollback journal, so a crash at any point leaves a readable file holding
// every committed tile. One thread at a time.
class MbtilesWriter {
 public:
  // Opens or creates the file and records the job's area and zooms in its metadata (merged with what the file
  // already covers). The operator's message when it cannot: a file that is not the station's scheme is never
  // written.
  static std::variant<std::unique_ptr<MbtilesWriter>, PrepareRefusal> open(const MapsFolder& maps,
                                                                            std::string_view layer,
                                                                            const PrepareRequest& job);
  ~MbtilesWriter();  // commits what is pending
  MbtilesWriter(const MbtilesWriter&) = delete;
  MbtilesWriter& operator=(const MbtilesWriter&) = delete;

  // Whether the tile is in the file (committed or pending).
  bool has(const TileAddress& a);
  // Adds the tile to the open transaction (opening one); false on a SQLite error.
  bool add(const TileAddress& a, const Tile& tile);
  // Commits the open transaction; true when there was none.
  bool commit();

 private:
  struct Db;
  explicit MbtilesWriter(std::unique_ptr<Db> db, std::string_view layer);
  std::unique_ptr<Db> db_;
  std::string_view layer_;
  bool in_transaction_ = false;
  bool format_written_ = false;
};

}  // namespace vantor::maps
