#include "mbtiles.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace vantor::maps {

namespace {

// A SQLite connection, closed on scope exit.
class Connection {
 public:
  Connection(const std::string& name, int flags) {
    if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }
  bool exec(const char* sql) const { return db_ && sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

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

std::optional<std::string> read_metadata(sqlite3* db, const char* name) {
  Statement st(db, "SELECT value FROM metadata WHERE name=?");
  if (!st) return std::nullopt;
  sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  const auto* text = sqlite3_column_text(st.get(), 0);
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 0)));
}

bool write_metadata(sqlite3* db, const char* name, const std::string& value) {
  Statement st(db, "INSERT OR REPLACE INTO metadata (name, value) VALUES (?, ?)");
  if (!st) return false;
  sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_text(st.get(), 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return sqlite3_step(st.get()) == SQLITE_DONE;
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
bool merge_coverage(sqlite3* db, const PrepareRequest& job) {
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
  Connection db("file:/proc/self/fd/" + std::to_string(file.get()) + "?immutable=1",
                SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db.get()) return std::nullopt;
  // The file is a third party's: `tiles` or `metadata` may be views over endless queries. Both statements share one
  // work budget, so no file holds a pool thread for longer.
  auto deadline = std::chrono::steady_clock::now() + kMbtilesWorkLimit;
  sqlite3_progress_handler(db.get(), kProgressSteps, lookup_expired, &deadline);
  const std::uint64_t row = mbtiles_row(a, read_metadata(db.get(), "scheme").value_or("tms"));
  Statement st_tile(db.get(),
                    "SELECT tile_data FROM tiles WHERE zoom_level=? AND tile_column=? AND tile_row=? "
                    "AND length(tile_data)<=?");
  if (!st_tile) return std::nullopt;
  sqlite3_bind_int64(st_tile.get(), 1, a.z);
  sqlite3_bind_int64(st_tile.get(), 2, a.x);
  sqlite3_bind_int64(st_tile.get(), 3, static_cast<sqlite3_int64>(row));
  sqlite3_bind_int64(st_tile.get(), 4, static_cast<sqlite3_int64>(kMaxTileBytes));
  if (sqlite3_step(st_tile.get()) != SQLITE_ROW) return std::nullopt;
  const auto* data = static_cast<const char*>(sqlite3_column_blob(st_tile.get(), 0));
  const int size = sqlite3_column_bytes(st_tile.get(), 0);
  if (!data || size <= 0) return std::nullopt;
  return accept_tile(std::string(data, static_cast<std::size_t>(size)));
}

void recover_mbtiles(const MapsFolder& maps, std::string_view layer) {
  const auto path = file_path(maps, layer);
  std::error_code ec;
  if (!std::filesystem::exists(path.string() + "-journal", ec)) return;
  std::unique_lock writing(layer_lock(layer));
  // The first read of a connection that finds a hot journal rolls it back.
  Connection db(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  (void)db.exec("SELECT count(*) FROM sqlite_master");
}

struct MbtilesWriter::Db {
  Connection connection;
  Statement has;
  Statement insert;
  Db(const std::string& path)
      : connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW),
        has(connection.get(), "SELECT 1 FROM tiles WHERE zoom_level=? AND tile_column=? AND tile_row=?"),
        insert(connection.get(),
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
    Connection setup(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
    if (!setup.exec("PRAGMA journal_mode=DELETE") ||
        !setup.exec("CREATE TABLE IF NOT EXISTS metadata (name TEXT, value TEXT);"
                    "CREATE UNIQUE INDEX IF NOT EXISTS metadata_name ON metadata (name);"
                    "CREATE TABLE IF NOT EXISTS tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                    "tile_data BLOB);"
                    "CREATE UNIQUE INDEX IF NOT EXISTS tile_index ON tiles (zoom_level, tile_column, tile_row);"))
      return failed;
    const auto scheme = read_metadata(setup.get(), "scheme");
    Statement count(setup.get(), "SELECT EXISTS (SELECT 1 FROM tiles)");
    const bool has_tiles = count && sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int(count.get(), 0);
    if (scheme ? *scheme != "xyz" : has_tiles)
      return PrepareRefusal{409, "离线地图文件 offline/" + std::string(layer) +
                                     ".mbtiles 不是本站生成的（行号方案不是 xyz），请移走后再准备"};
    if (!setup.exec("BEGIN") || !write_metadata(setup.get(), "name", std::string(layer)) ||
        !write_metadata(setup.get(), "type", layer == "cia_w" ? "overlay" : "baselayer") ||
        !write_metadata(setup.get(), "version", "1.1") || !write_metadata(setup.get(), "scheme", "xyz") ||
        !merge_coverage(setup.get(), job) || !setup.exec("COMMIT"))
      return failed;
  }
  auto db = std::make_unique<Db>(path.string());
  // Pages reach the file only at a commit, under the layer lock: never spilled from the cache mid-transaction.
  if (!db->has || !db->insert || !db->connection.exec("PRAGMA synchronous=FULL; PRAGMA cache_spill=OFF"))
    return failed;
  return std::unique_ptr<MbtilesWriter>(new MbtilesWriter(std::move(db), layer));
}

MbtilesWriter::MbtilesWriter(std::unique_ptr<Db> db, std::string_view layer) : db_(std::move(db)), layer_(layer) {
  format_written_ = read_metadata(db_->connection.get(), "format").has_value();
}

MbtilesWriter::~MbtilesWriter() { (void)commit(); }

bool MbtilesWriter::has(const TileAddress& a) {
  sqlite3_stmt* st = db_->has.get();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, a.z);
  sqlite3_bind_int64(st, 2, a.x);
  sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(mbtiles_row(a, "xyz")));
  return sqlite3_step(st) == SQLITE_ROW;
}

bool MbtilesWriter::add(const TileAddress& a, const Tile& tile) {
  sqlite3* db = db_->connection.get();
  if (!in_transaction_) {
    if (!db_->connection.exec("BEGIN")) return false;
    in_transaction_ = true;
  }
  if (!format_written_) {
    if (!write_metadata(db, "format", tile.content_type == "image/png" ? "png" : "jpg")) return false;
    format_written_ = true;
  }
  sqlite3_stmt* st = db_->insert.get();
  sqlite3_reset(st);
  sqlite3_bind_int64(st, 1, a.z);
  sqlite3_bind_int64(st, 2, a.x);
  sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(mbtiles_row(a, "xyz")));
  sqlite3_bind_blob(st, 4, tile.bytes.data(), static_cast<int>(tile.bytes.size()), SQLITE_STATIC);
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

bool MbtilesWriter::commit() {
  if (!in_transaction_) return true;
  std::unique_lock writing(layer_lock(layer_));
  const bool ok = db_->connection.exec("COMMIT");
  if (!ok) (void)db_->connection.exec("ROLLBACK");
  in_transaction_ = false;
  return ok;
}

}  // namespace vantor::maps
