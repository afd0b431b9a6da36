/*
 * Checks the tile cache's bounds on bytes and age. Times are passed in as plain numbers, so expiry
 * is tested without sleeping, and the tile sizes are chosen so that the byte totals come out
 * exactly.
 */
#include "memory_cache.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vantor::maps {
namespace {

CachedTile tile_of(std::size_t size, char fill) {
  return {std::make_shared<const Tile>(Tile{test::png(size, fill), "image/png"}), "offline"};
}

TileAddress at(std::uint32_t x) { return {"img_w", 18, x, 0}; }

TEST(TileMemoryCache, HoldsAtMost67108864BytesLeastRecentlyUsedOut) {
  TileMemoryCache cache;
  constexpr std::size_t kTile = 2'097'152;
  for (std::uint32_t x = 0; x < 32; ++x) cache.store(at(x), tile_of(kTile, 'a'), 0);
  EXPECT_EQ(cache.bytes(), 67'108'864u);
  EXPECT_EQ(cache.size(), 32u);
  ASSERT_TRUE(cache.find(at(0), 1));  // now the most recent: x = 1 is the least recently used

  // One byte more than the full limit: dropping x = 1 frees 2097152 bytes, so the count stays at
  // 32.
  cache.store(at(32), tile_of(1, 'b'), 2);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_FALSE(cache.find(at(1), 3));
  EXPECT_TRUE(cache.find(at(0), 3));
  EXPECT_TRUE(cache.find(at(32), 3));
  EXPECT_EQ(cache.bytes(), 67'108'864u - kTile + 1);

  // Replacing an entry counts its new size only.
  cache.store(at(0), tile_of(10, 'c'), 4);
  // The second kTile is the old tile 0; 11 is the 1 byte of x = 32 plus the 10 new bytes.
  EXPECT_EQ(cache.bytes(), 67'108'864u - 2 * kTile + 11);
  EXPECT_EQ(cache.find(at(0), 4)->tile->bytes, test::png(10, 'c'));

  TileMemoryCache small(100);
  small.store(at(0), tile_of(101, 'd'), 0);
  EXPECT_EQ(small.size(), 0u);
  small.store(at(0), tile_of(100, 'd'), 0);
  EXPECT_EQ(small.size(), 1u);
}

TEST(TileMemoryCache, EntriesExpire10000MsAfterTheyWereStored) {
  TileMemoryCache cache;
  cache.store(at(7), tile_of(64, 'a'), 1'000);
  EXPECT_TRUE(cache.find(at(7), 10'999));  // a hit does not extend the entry's life
  // 11000 - 1000 = 10000, the first age that counts as expired; the failed lookup also removes the
  // entry.
  EXPECT_FALSE(cache.find(at(7), 11'000));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.find({"cia_w", 18, 7, 0}, 0));
}

}  // namespace
}  // namespace vantor::maps
