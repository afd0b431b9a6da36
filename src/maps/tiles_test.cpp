// The local read rule, the MBTiles lookup and the cache write against real files and real SQLite.
#include "mbtiles.h"
#include "tiles.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "test_support.h"

namespace vantor::maps {
namespace {

namespace fs = std::filesystem;
using test::jpeg;
using test::make_endless_mbtiles;
using test::make_mbtiles;
using test::png;
using test::TempRoot;

const TileAddress kTile{"img_w", 1, 0, 0};

// The three ways a file is read: one openat2 (on the pool), level by level (as on a kernel without openat2), and
// without waiting (on a network thread).
enum class ReadPath { Openat2, LevelByLevel, NoWait };
constexpr ReadPath kReadPaths[] = {ReadPath::Openat2, ReadPath::LevelByLevel, ReadPath::NoWait};

const char* path_name(ReadPath p) {
  switch (p) {
    case ReadPath::Openat2:
      return "openat2";
    case ReadPath::LevelByLevel:
      return "level by level";
    case ReadPath::NoWait:
      return "without waiting";
  }
  return "";
}

// Files are opened level by level while one lives with ReadPath::LevelByLevel.
struct LevelWalk {
  explicit LevelWalk(ReadPath p) { walk_level_by_level(p == ReadPath::LevelByLevel); }
  ~LevelWalk() { walk_level_by_level(false); }
};

// Every `_nowait` read would block while one lives.
struct NoWaitOff {
  NoWaitOff() { nowait_reads(false); }
  ~NoWaitOff() { nowait_reads(true); }
};

std::vector<std::string> parts_of(const std::string& relative) {
  std::vector<std::string> parts;
  for (const auto& p : fs::path(relative)) parts.push_back(p.string());
  return parts;
}

// `relative` read by `path`. Without waiting, the file (or the link or folder that refuses it) was just made, so
// the kernel has it at hand and must decide without deferring to the pool.
std::optional<Tile> read_by(ReadPath path, const fs::path& maps, const std::string& relative) {
  const LevelWalk mode(path);
  const MapsFolder folder(maps);
  if (path != ReadPath::NoWait) return read_local(folder, parts_of(relative));
  folder.fd();  // as the first request's trip to the pool does
  auto quick = read_local_nowait(folder, parts_of(relative));
  EXPECT_FALSE(quick.would_block) << relative;
  return std::move(quick.tile);
}

std::optional<std::string> read_type(ReadPath path, const fs::path& maps, const std::string& relative) {
  auto t = read_by(path, maps, relative);
  if (!t) return std::nullopt;
  return std::string(t->content_type);
}

TEST(LocalRead, SignatureAndSizeRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"png", png(), "image/png"},
      {"jpeg", jpeg(), "image/jpeg"},
      {"text", "hello, this is not an image", std::nullopt},
      {"empty", "", std::nullopt},
      {"png signature cut short", test::kPngSignature.substr(0, 7), std::nullopt},
      {"jpeg start only", std::string("\xff\xd8\xff", 3), "image/jpeg"},
      {"exactly 2097152 bytes", png(2097152), "image/png"},
      {"2097153 bytes", png(2097153), std::nullopt},
  };
  for (const auto path : kReadPaths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + path_name(path));
      TempRoot root;
      root.put("offline/img_w/1/0/0.png", c.bytes);
      EXPECT_EQ(read_type(path, root.maps(), "offline/img_w/1/0/0.png"), c.type);
    }
  }
}

TEST(LocalRead, WholeFileIsRead) {
  for (const auto path : kReadPaths) {
    SCOPED_TRACE(path_name(path));
    TempRoot root;
    const std::string tile = png(300000, 'q');
    root.put("cache/img_w/1/0/0.tile", tile);
    auto t = read_by(path, root.maps(), "cache/img_w/1/0/0.tile");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytes, tile);
  }
}

// Leaves only the file's first `keep` bytes in the page cache; false when the kernel will not. Checked with mincore,
// since a read would start the kernel's read-ahead. Polls up to 10 s for the kept part to come back in.
bool keep_cached(const fs::path& file, off_t keep) {
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || ::fdatasync(fd.get()) != 0 ||
      ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0 ||
      (keep > 0 && ::posix_fadvise(fd.get(), 0, keep, POSIX_FADV_WILLNEED) != 0))
    return false;
  const auto length = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t kept_pages = static_cast<std::size_t>(keep) / page;
  std::vector<unsigned char> resident((length + page - 1) / page);
  bool as_wanted = false;
  for (int i = 0; i < 1000 && !as_wanted; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::mincore(map, length, resident.data()) != 0) break;
    as_wanted = true;
    for (std::size_t p = 0; p < resident.size(); ++p)
      if (((resident[p] & 1) != 0) != (p < kept_pages)) as_wanted = false;
  }
  ::munmap(map, length);
  return as_wanted;
}

// A file wholly or partly out of the page cache: the read without waiting either says it would block or (when the
// read-ahead it starts finishes at once) brings the whole file, never a tile cut short where the cached part ends;
// the blocking read serves the whole file.
TEST(LocalRead, WithoutWaitingAFileOutOfThePageCache) {
  for (const off_t from : {off_t{0}, off_t{131072}}) {
    SCOPED_TRACE(from);
    TempRoot root;
    const std::string tile = png(300000, 'w');
    const auto file = root.put("offline/img_w/1/0/0.png", tile);
    if (!keep_cached(file, from)) GTEST_SKIP() << "the kernel keeps the pages in its cache here";
    const MapsFolder folder(root.maps());
    folder.fd();
    const auto quick = read_offline_files_nowait(folder, kTile);
    EXPECT_NE(quick.would_block, quick.tile.has_value());
    if (quick.tile) {
      EXPECT_EQ(quick.tile->bytes.size(), tile.size());
      EXPECT_TRUE(quick.tile->bytes == tile);
    }
    const auto t = read_offline(folder, kTile);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->bytes == tile);
  }
}

TEST(LocalRead, WithoutWaitingNothingIsDoneBeforeTheFolderIsOpenOrWhenSwitchedOff) {
  TempRoot root;
  root.put("cache/img_w/1/0/0.tile", png(64, 'c'));
  const MapsFolder folder(root.maps());
  EXPECT_TRUE(read_cache_nowait(folder, kTile).would_block);  // the folder is opened on the pool, not here
  folder.fd();
  EXPECT_EQ(read_cache_nowait(folder, kTile).tile->bytes, png(64, 'c'));
  {
    const NoWaitOff off;
    const auto quick = read_cache_nowait(folder, kTile);
    EXPECT_TRUE(quick.would_block);
    EXPECT_FALSE(quick.tile);
  }
  {
    const LevelWalk no_openat2(ReadPath::LevelByLevel);
    EXPECT_TRUE(read_cache_nowait(folder, kTile).would_block);
  }
}

// A link at any level below the maps folder makes the file absent, even when it points inside the maps folder.
TEST(LocalRead, LinksAtEveryLevelAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> arrange;
  };
  const Case cases[] = {
      {"the maps folder's child",
       [](const TempRoot& r) {
         r.put("real/img_w/1/0/0.png", png());
         fs::create_directory_symlink(r.maps() / "real", r.maps() / "offline");
       }},
      {"a middle folder",
       [](const TempRoot& r) {
         r.put("offline/img_w/real1/0/0.png", png());
         fs::create_directory_symlink("real1", r.maps() / "offline/img_w/1");
       }},
      {"the file",
       [](const TempRoot& r) {
         r.put("offline/img_w/1/0/real.png", png());
         fs::create_symlink("real.png", r.maps() / "offline/img_w/1/0/0.png");
       }},
      {"a link to a file outside",
       [](const TempRoot& r) {
         std::ofstream(r.root() / "outside.png") << png();
         fs::create_directories(r.maps() / "offline/img_w/1/0");
         fs::create_symlink(r.root() / "outside.png", r.maps() / "offline/img_w/1/0/0.png");
       }},
  };
  for (const auto path : kReadPaths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + path_name(path));
      TempRoot root;
      c.arrange(root);
      EXPECT_EQ(read_type(path, root.maps(), "offline/img_w/1/0/0.png"), std::nullopt);
      const LevelWalk mode(path);
      EXPECT_FALSE(read_offline(root.maps(), kTile));
    }
  }
}

TEST(LocalRead, OnlyRegularFilesAreRead) {
  for (const auto path : kReadPaths) {
    SCOPED_TRACE(path_name(path));
    TempRoot root;
    fs::create_directories(root.maps() / "offline/img_w/1/0/0.png");  // a folder with the tile's name
    ASSERT_EQ(::mkfifo((root.maps() / "offline/img_w/1/0/0.jpg").c_str(), 0644), 0);  // would block a plain open
    EXPECT_EQ(read_type(path, root.maps(), "offline/img_w/1/0/0.png"), std::nullopt);
    EXPECT_EQ(read_type(path, root.maps(), "offline/img_w/1/0/0.jpg"), std::nullopt);
    // A device (the null device's numbers) where the privilege to make one is at hand.
    if (::mknod((root.maps() / "offline/img_w/1/0/0.tile").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
      EXPECT_EQ(read_type(path, root.maps(), "offline/img_w/1/0/0.tile"), std::nullopt);
    }
    {
      const LevelWalk mode(path);
      EXPECT_FALSE(read_offline(root.maps(), kTile));
    }
    root.put("offline/img_w/1/0/0.jpeg", jpeg(64, 'e'));
    if (path == ReadPath::NoWait) {
      const MapsFolder folder(root.maps());
      folder.fd();
      const auto quick = read_offline_files_nowait(folder, kTile);
      ASSERT_TRUE(quick.tile);
      EXPECT_EQ(quick.tile->bytes, jpeg(64, 'e'));
    } else {
      const LevelWalk mode(path);
      EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, jpeg(64, 'e'));
    }
  }
}

TEST(OfflineLookup, FirstHitInOrder) {
  TempRoot root;
  EXPECT_FALSE(read_offline(root.maps(), kTile));  // no maps folder at all
  root.put("cache/img_w/1/0/0.tile", png(64, 'c'));
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, png(64, 'c'));
  root.put("offline/img_w/1/0/0.tile", png(64, 't'));
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, png(64, 't'));
  root.put("offline/img_w/1/0/0.jpeg", jpeg(64, 'e'));
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, jpeg(64, 'e'));
  root.put("offline/img_w/1/0/0.jpg", jpeg(64, 'g'));
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, jpeg(64, 'g'));
  root.put("offline/img_w/1/0/0.png", "text in a png file");  // not an image: the next candidate wins
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, jpeg(64, 'g'));
  root.put("offline/img_w/1/0/0.png", jpeg(64, 'J'));  // JPEG data under .png is served as JPEG
  auto t = read_offline(root.maps(), kTile);
  EXPECT_EQ(t->bytes, jpeg(64, 'J'));
  EXPECT_EQ(t->content_type, "image/jpeg");
}

TEST(MbTiles, SchemeDecidesTheRow) {
  // Tile (z=1, x=0, y=0): TMS row 1, XYZ row 0. Each file holds a different tile at each row.
  const std::vector<std::tuple<int, int, int, std::string>> rows = {{1, 0, 0, png(64, '0')},
                                                                     {1, 0, 1, png(64, '1')}};
  struct Case {
    const char* name;
    std::optional<std::string> scheme;
    char expected;
  };
  const Case cases[] = {
      {"no scheme row is TMS", std::nullopt, '1'},
      {"tms", "tms", '1'},
      {"xyz", "xyz", '0'},
      {"XYZ in capitals is not xyz", "XYZ", '1'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    make_mbtiles(root.maps() / "offline/img_w.mbtiles", c.scheme, rows);
    auto t = read_mbtiles(root.maps(), kTile);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytes, png(64, c.expected));
    EXPECT_FALSE(read_mbtiles(root.maps(), {"cia_w", 1, 0, 0}));  // another layer's file
  }
}

TEST(MbTiles, AbsentCases) {
  struct Case {
    const char* name;
    std::function<void(const TempRoot&)> arrange;
  };
  const Case cases[] = {
      {"not a database", [](const TempRoot& r) { r.put("offline/img_w.mbtiles", "garbage, not SQLite"); }},
      {"no tiles table",
       [](const TempRoot& r) {
         fs::create_directories(r.maps() / "offline");
         sqlite3* db = nullptr;
         sqlite3_open((r.maps() / "offline/img_w.mbtiles").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE metadata (name TEXT, value TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"not an image", [](const TempRoot& r) { make_mbtiles(r.maps() / "offline/img_w.mbtiles", "tms", {{1, 0, 1, "text"}}); }},
      {"over 2097152 bytes",
       [](const TempRoot& r) { make_mbtiles(r.maps() / "offline/img_w.mbtiles", "tms", {{1, 0, 1, png(2097153)}}); }},
      {"a link to a good file",
       [](const TempRoot& r) {
         make_mbtiles(r.maps() / "offline/real.mbtiles", "tms", {{1, 0, 1, png()}});
         fs::create_symlink("real.mbtiles", r.maps() / "offline/img_w.mbtiles");
       }},
      {"offline folder is a link",
       [](const TempRoot& r) {
         make_mbtiles(r.maps() / "elsewhere/img_w.mbtiles", "tms", {{1, 0, 1, png()}});
         fs::create_directory_symlink(r.maps() / "elsewhere", r.maps() / "offline");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    c.arrange(root);
    EXPECT_FALSE(read_mbtiles(root.maps(), kTile));
  }
  TempRoot exact;
  make_mbtiles(exact.maps() / "offline/img_w.mbtiles", "tms", {{1, 0, 1, png(2097152)}});
  EXPECT_TRUE(read_mbtiles(exact.maps(), kTile));
}

TEST(MbTiles, AnEndlessViewIsInterruptedAndAbsent) {
  TempRoot root;
  make_endless_mbtiles(root.maps() / "offline/img_w.mbtiles");
  root.put("cache/img_w/1/0/0.tile", png(64, 'c'));
  EXPECT_FALSE(read_mbtiles(root.maps(), kTile));
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, png(64, 'c'));  // the lookup goes on to the cache
}

// The same tile in every source: offline files first, then the MBTiles file, the cache last.
TEST(OfflineLookup, FilesThenMbTilesThenCache) {
  TempRoot root;
  root.put("cache/img_w/1/0/0.tile", png(64, 'c'));
  make_mbtiles(root.maps() / "offline/img_w.mbtiles", "tms", {{1, 0, 1, png(64, 'm')}});
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, png(64, 'm'));
  root.put("offline/img_w/1/0/0.tile", png(64, 't'));
  EXPECT_EQ(read_offline(root.maps(), kTile)->bytes, png(64, 't'));
}

// A sparse file of `size` bytes in the cache folder, so the limit can be reached without writing 512 MiB.
void seed_cache(const TempRoot& root, std::uint64_t size) {
  fs::create_directories(root.maps() / "cache/cva_w");
  const auto file = root.maps() / "cache/cva_w/seed.tile";
  { std::ofstream touch(file); }
  fs::resize_file(file, size);
}

TEST(CacheWrite, WritesOnceAndCountsTheSize) {
  TempRoot root;
  CacheSize size;
  root.put("cache/img_w/leftover.bin", std::string(100, 'x'));
  const std::string tile = png(1000);
  EXPECT_EQ(write_cache(root.maps(), kTile, tile, size), CacheWrite::Written);
  EXPECT_EQ(size.bytes, 1100u);  // the first write walks the folder, then adds its own bytes
  auto back = read_cache(root.maps(), kTile);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, tile);
  EXPECT_EQ(write_cache(root.maps(), kTile, png(1000, 'z'), size), CacheWrite::Exists);
  EXPECT_EQ(read_cache(root.maps(), kTile)->bytes, tile);
  EXPECT_EQ(size.bytes, 1100u);
  // No temporary file is left beside the tile.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root.maps() / "cache/img_w/1/0")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CacheWrite, LeftoverTemporaryFileDoesNotBlock) {
  TempRoot root;
  CacheSize size;
  root.put("cache/img_w/1/0/.0.tile.tmp", "left by a crash");
  root.put("cache/img_w/1/0/0.tile.tmp", "left by a crash");
  EXPECT_EQ(write_cache(root.maps(), kTile, png(), size), CacheWrite::Written);
  EXPECT_TRUE(read_cache(root.maps(), kTile));
}

TEST(CacheWrite, LimitOf536870912BytesOnBothSides) {
  const std::string tile = png(1000);
  {
    TempRoot root;
    seed_cache(root, 536870912 - 1000);
    CacheSize size;
    EXPECT_EQ(write_cache(root.maps(), kTile, tile, size), CacheWrite::Written);
    EXPECT_EQ(size.bytes, 536870912u);
    EXPECT_EQ(write_cache(root.maps(), {"img_w", 1, 1, 0}, png(1), size), CacheWrite::Full);
  }
  {
    TempRoot root;
    seed_cache(root, 536870912 - 999);
    CacheSize size;
    EXPECT_EQ(write_cache(root.maps(), kTile, tile, size), CacheWrite::Full);
    EXPECT_FALSE(read_cache(root.maps(), kTile));
  }
}

TEST(CacheWrite, SizeWalkSkipsLinksAndDescends) {
  TempRoot root;
  root.put("cache/a/b/c/d.tile", std::string(10, 'x'));
  root.put("cache/e.tile", std::string(5, 'x'));
  root.put("big.bin", std::string(1000, 'x'));
  fs::create_symlink(root.maps() / "big.bin", root.maps() / "cache/link.tile");
  fs::create_directory_symlink(root.maps(), root.maps() / "cache/loop");
  EXPECT_EQ(cache_tree_size(root.maps()), 15u);
}

TEST(CacheWrite, LinksOnTheWayAreRefused) {
  struct Case {
    const char* name;
    const char* link;    // under maps
    const char* target;  // under maps
  };
  const Case cases[] = {
      {"cache folder", "cache", "elsewhere"},
      {"layer folder", "cache/img_w", "../elsewhere"},
      {"x folder", "cache/img_w/1/0", "../../../elsewhere"},
      {"the tile", "cache/img_w/1/0/0.tile", "../../../../elsewhere/0.tile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    fs::create_directories(root.maps() / "elsewhere");
    fs::create_directories((root.maps() / c.link).parent_path());
    fs::create_symlink(c.target, root.maps() / c.link);
    CacheSize size;
    EXPECT_NE(write_cache(root.maps(), kTile, png(), size), CacheWrite::Written);
    // Nothing was written through the link.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(root.maps() / "elsewhere"))
      if (e.is_regular_file()) ++files;
    EXPECT_EQ(files, 0u);
  }
}

TEST(CacheWrite, CreatesTheMapsFolder) {
  TempRoot root;
  CacheSize size;
  EXPECT_EQ(write_cache(root.maps(), {"cia_w", 18, 262143, 7}, png(), size), CacheWrite::Written);
  EXPECT_TRUE(fs::is_regular_file(root.maps() / "cache/cia_w/18/262143/7.tile"));
}

}  // namespace
}  // namespace vantor::maps
