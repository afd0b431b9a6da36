// Shared by the map tests: a temporary maps folder and tile bytes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vantor::maps::test {

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
inline const std::string kJpegStart("\xff\xd8\xff\xe0", 4);

// A PNG- or JPEG-signed tile of `size` bytes whose filler names it, so tests can tell tiles apart.
inline std::string png(std::size_t size = 64, char fill = 'p') {
  std::string s = kPngSignature;
  s.resize(size, fill);
  return s;
}
inline std::string jpeg(std::size_t size = 64, char fill = 'j') {
  std::string s = kJpegStart;
  s.resize(size, fill);
  return s;
}

// A fresh folder removed at the end of the test; `maps()` is the maps folder inside it (not created).
class TempRoot {
 public:
  TempRoot() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("vantor-maps-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path maps() const { return root_ / "maps"; }

  // Writes `bytes` to maps/`relative`, creating folders.
  std::filesystem::path put(const std::string& relative, const std::string& bytes) const {
    const auto p = maps() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::filesystem::path root_;
};

// Builds an MBTiles file; `scheme` empty: no metadata row for it.
inline void make_mbtiles(const std::filesystem::path& file, const std::optional<std::string>& scheme,
                         const std::vector<std::tuple<int, int, int, std::string>>& tiles) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE metadata (name TEXT, value TEXT);"
                         "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                         "tile_data BLOB);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  if (scheme) {
    sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES ('scheme', ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, scheme->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  for (const auto& [z, x, row, data] : tiles) {
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?, ?, ?, ?)", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, z);
    sqlite3_bind_int(st, 2, x);
    sqlite3_bind_int(st, 3, row);
    sqlite3_bind_blob(st, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// `tiles` (and `metadata`) as views over a recursive query that never ends: a third party's file must not hold the
// lookup.
inline void make_endless_mbtiles(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIEW metadata AS WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r) "
                         "SELECT 'scheme' AS name, 'xyz' AS value FROM r WHERE n < 0;"
                         "CREATE VIEW tiles AS WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r) "
                         "SELECT 1 AS zoom_level, 0 AS tile_column, 1 AS tile_row, x'89504E47' AS tile_data "
                         "FROM r WHERE n < 0;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace vantor::maps::test
