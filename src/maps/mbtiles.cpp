#include "mbtiles.h"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>

#include "sqlite/sqlite.h"

namespace vantor::maps {

namespace {

using sqlite::Connection;
using sqlite::Statement;

// The connection to `name` with SQLite's `flags`, or an empty one when it cannot be opened.
Connection open_db(const std::string& name, int flags) {
  auto opened = Connection::open(name, flags | SQLITE_OPEN_NOMUTEX);
  if (auto* db = std::get_if<Connection>(&opened)) return std::move(*db);
  return {};
}

// Runs a batch of statements without parameters; false on any error (or without a connection).
bool exec(const Connection& db, const char* sql) {
  return db.get() && sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Steps `st` once with `params` bound from 1, after a reset when it ran before. SQLITE_ROW, SQLITE_DONE or an error.
int run(Statement& st, std::initializer_list<sqlite::Param> params) {
  sqlite3_reset(st.get());
  int index = 1;
  for (const auto& p : params) st.bind(index++, p);
  return st.step();
}

// Lookups hold a layer's lock shared; the station's writer holds it exclusively while it changes the file, since a
// lookup opens the file immutable (no SQLite locking) and must not read a page mid-write.
std::shared_mutex& layer_lock(std::string_view layer) {
  static std::array<std::shared_mutex, 4> locks;
  static constexpr std::array<std::string_view, 4> kNames = {"vec_w", "cva_w", "img_w", "cia_w"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == layer) return locks[i];
  return locks[0];
}

// Ends a lookup's statements once its work time is spent: SQLite calls this every kProgressSteps virtual machine
// steps, and a non-zero return interrupts the statement (SQLITE_INTERRUPT, counted as absent).
constexpr int kProgressSteps = 1000;
int lookup_expired(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<const std::chrono::steady_clock::time_point*>(deadline);
}

std::optional<std::string> read_metadata(const Connection& db, const char* name) {
  Statement st(db, "SELECT value FROM metadata WHERE name=?");
  if (!st || run(st, {std::string_view(name)}) != SQLITE_ROW || st.row().is_null(0)) return std::nullopt;
  return st.row().text(0);
}

bool write_metadata(const Connection& db, const char* name, const std::string& value) {
  Statement st(db, "INSERT OR REPLACE INTO metadata (name, value) VALUES (?, ?)");
  return st && run(st, {std::string_view(name), std::string_view(value)}) == SQLITE_DONE;
}

std::filesystem::path file_path(const MapsFolder& maps, std::string_view layer) {
  return maps.path() / "offline" / (std::string(layer) + ".mbtiles");
}

std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// The file's bounds and zooms after this job: the union with what it already covers. An area across the 180th
// meridian, on either side, widens the bounds to every longitude.
bool merge_coverage(const Connection& db, const PrepareRequest& job) {
  Area a = job.area;
  unsigned min_zoom = job.min_zoom;
  unsigned max_zoom = job.max_zoom;
  if (const auto bounds = read_metadata(db, "bounds")) {
    Area old;
    if (std::sscanf(bounds->c_str(), "%lf,%lf,%lf,%lf", &old.west, &old.south, &old.east, &old.north) == 4) {
      a.south = std::min(a.south, old.south);
      a.north = std::max(a.north, old.north);
      if (a.west <= a.east && old.west <= old.east) {
        a.west = std::min(a.west, old.west);
        a.east = std::max(a.east, old.east);
      } else {
        a.west = -180;
        a.east = 180;
      }
    }
  }
  if (const auto z = read_metadata(db, "minzoom")) min_zoom = std::min<unsigned>(min_zoom, std::stoul("0" + *z));
  if (const auto z = read_metadata(db, "maxzoom")) max_zoom = std::max<unsigned>(max_zoom, std::stoul("0" + *z));
  a.south = std::max(a.south, -kMercatorMaxLatitude);
  a.north = std::min(a.north, kMercatorMaxLatitude);
  return write_metadata(db, "bounds",
                        format_number(a.west) + "," + format_number(a.south) + "," + format_number(a.east) + "," +
                            format_number(a.north)) &&
         write_metadata(db, "minzoom", std::to_string(min_zoom)) &&
         write_metadata(db, "maxzoom", std::to_string(max_zoom));
}

}  // namespace

std::optional<Tile> read_mbtiles(const MapsFolder& maps, const TileAddress& a) {
  struct stat st {};
  const platform::UniqueFd file = open_local(maps, {"offline", std::string(a.layer) + ".mbtiles"}, st);
  if (!file) return std::nullopt;
  std::shared_lock writing(layer_lock(a.layer));
  // SQLite opens the very file the walk checked, through its descriptor, so a link swapped in meanwhile is never
  // read. Only the station's own writer changes the file while the station runs, and it waits for this lookup:
  // immutable skips locking.
  const Connection db = open_db("file:/proc/self/fd/" + std::to_string(file.get()) + "?immutable=1",
                                SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db.get()) return std::nullopt;
  // The file is a third party's: `tiles` or `metadata` may be views over endless queries. Both statements share one
  // work budget, so no file holds a pool thread for longer.
  auto deadline = std::chrono::steady_clock::now() + kMbtilesWorkLimit;
  sqlite3_progress_handler(db.get(), kProgressSteps, lookup_expired, &deadline);
  const std::uint64_t row = mbtiles_row(a, read_metadata(db, "scheme").value_or("tms"));
  Statement st_tile(db,
                    "SELECT tile_data FROM tiles WHERE zoom_level=? AND tile_column=? AND tile_row=? "
                    "AND length(tile_data)<=?");
  if (!st_tile ||
      run(st_tile, {std::int64_t{a.z}, std::int64_t{a.x}, static_cast<std::int64_t>(row),
                    static_cast<std::int64_t>(kMaxTileBytes)}) != SQLITE_ROW)
    return std::nullopt;
  std::string data = st_tile.row().blob(0);
  if (data.empty()) return std::nullopt;
  return accept_tile(std::move(data));
}

void recover_mbtiles(const MapsFolder& maps, std::string_view layer) {
  const auto path = file_path(maps, layer);
  std::error_code ec;
  if (!std::filesystem::exists(path.string() + "-journal", ec)) return;
  std::unique_lock writing(layer_lock(layer));
  // The first read of a connection that finds a hot journal rolls it back.
  const Connection db = open_db(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  (void)exec(db, "SELECT count(*) FROM sqlite_master");
}

struct MbtilesWriter::Db {
  Connection connection;
  Statement has;
  Statement insert;
  Db(const std::string& path)
      : connection(open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW)),
        has(connection, "SELECT 1 FROM tiles WHERE zoom_level=? AND tile_column=? AND tile_row=?"),
        insert(connection,
               "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?, ?, ?, ?)") {}
};

std::variant<std::unique_ptr<MbtilesWriter>, PrepareRefusal> MbtilesWriter::open(const MapsFolder& maps,
                                                                                   std::string_view layer,
                                                                                   const PrepareRequest& job) {
  const PrepareRefusal failed{500, "无法写入离线地图文件 offline/" + std::string(layer) + ".mbtiles"};
  const auto path = file_path(maps, layer);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec || !std::filesystem::is_directory(std::filesystem::symlink_status(path.parent_path(), ec))) return failed;
  recover_mbtiles(maps, layer);
  std::unique_lock writing(layer_lock(layer));
  {
    // The schema first, on its own connection, so that the writer's statements are prepared against it.
    const Connection setup = open_db(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
    if (!exec(setup, "PRAGMA journal_mode=DELETE") ||
        !exec(setup, "CREATE TABLE IF NOT EXISTS metadata (name TEXT, value TEXT);"
                    "CREATE UNIQUE INDEX IF NOT EXISTS metadata_name ON metadata (name);"
                    "CREATE TABLE IF NOT EXISTS tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                    "tile_data BLOB);"
                    "CREATE UNIQUE INDEX IF NOT EXISTS tile_index ON tiles (zoom_level, tile_column, tile_row);"))
      return failed;
    const auto scheme = read_metadata(setup, "scheme");
    Statement count(setup, "SELECT EXISTS (SELECT 1 FROM tiles)");
    const bool has_tiles = count && count.step() == SQLITE_ROW && count.row().integer(0) != 0;
    if (scheme ? *scheme != "xyz" : has_tiles)
      return PrepareRefusal{409, "离线地图文件 offline/" + std::string(layer) +
                                     ".mbtiles 不是本站生成的（行号方案不是 xyz），请移走后再准备"};
    if (!exec(setup, "BEGIN") || !write_metadata(setup, "name", std::string(layer)) ||
        !write_metadata(setup, "type", layer == "cia_w" ? "overlay" : "baselayer") ||
        !write_metadata(setup, "version", "1.1") || !write_metadata(setup, "scheme", "xyz") ||
        !merge_coverage(setup, job) || !exec(setup, "COMMIT"))
      return failed;
  }
  auto db = std::make_unique<Db>(path.string());
  // Pages reach the file only at a commit, under the layer lock: never spilled from the cache mid-transaction.
  if (!db->has || !db->insert || !exec(db->connection, "PRAGMA synchronous=FULL; PRAGMA cache_spill=OFF"))
    return failed;
  return std::unique_ptr<MbtilesWriter>(new MbtilesWriter(std::move(db), layer));
}

MbtilesWriter::MbtilesWriter(std::unique_ptr<Db> db, std::string_view layer) : db_(std::move(db)), layer_(layer) {
  format_written_ = read_metadata(db_->connection, "format").has_value();
}

MbtilesWriter::~MbtilesWriter() { (void)commit(); }

bool MbtilesWriter::has(const TileAddress& a) {
  return run(db_->has, {std::int64_t{a.z}, std::int64_t{a.x}, static_cast<std::int64_t>(mbtiles_row(a, "xyz"))}) ==
         SQLITE_ROW;
}

bool MbtilesWriter::add(const TileAddress& a, const Tile& tile) {
  if (!in_transaction_) {
    if (!exec(db_->connection, "BEGIN")) return false;
    in_transaction_ = true;
  }
  if (!format_written_) {
    if (!write_metadata(db_->connection, "format", tile.content_type == "image/png" ? "png" : "jpg")) return false;
    format_written_ = true;
  }
  const bool ok = run(db_->insert, {std::int64_t{a.z}, std::int64_t{a.x},
                                    static_cast<std::int64_t>(mbtiles_row(a, "xyz")), sqlite::Blob(tile.bytes)}) ==
                  SQLITE_DONE;
  sqlite3_reset(db_->insert.get());  // the bound tile bytes are the caller's
  return ok;
}

bool MbtilesWriter::commit() {
  if (!in_transaction_) return true;
  std::unique_lock writing(layer_lock(layer_));
  const bool ok = exec(db_->connection, "COMMIT");
  if (!ok) (void)exec(db_->connection, "ROLLBACK");
  in_transaction_ = false;
  return ok;
}

}  // namespace vantor::maps
