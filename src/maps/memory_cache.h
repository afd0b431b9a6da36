// The memory cache of recently served tiles, consulted on the network thread before any file or online work.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tiles.h"

namespace vantor::maps {

// The cache holds at most this many tile bytes; the least recently used entries go first.
inline constexpr std::uint64_t kMemoryCacheBytes = 67'108'864;
// An entry older than this is dropped, so that a replaced or removed file is seen within this time.
inline constexpr std::uint64_t kMemoryCacheExpiryMs = 10'000;

struct CachedTile {
  std::shared_ptr<const Tile> tile;
  std::string_view source;  // static storage: the reply's "x-map-source"
};

// Only tiles that were served go in: a refusal or an absence is never stored. Any thread; the lock is held for a
// map lookup and a list splice, never for I/O.
class TileMemoryCache {
 public:
  explicit TileMemoryCache(std::uint64_t limit_bytes = kMemoryCacheBytes) : limit_(limit_bytes) {}

  // The entry for `a` when it was stored less than kMemoryCacheExpiryMs before `now_ms`; marks it most recent.
  std::optional<CachedTile> find(const TileAddress& a, std::uint64_t now_ms);
  // Stores or replaces the entry for `a`; a tile larger than the whole limit is not stored.
  void store(const TileAddress& a, CachedTile entry, std::uint64_t now_ms);

  std::uint64_t bytes() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    CachedTile value;
    std::uint64_t stored_ms;
  };
  void erase(std::list<Entry>::iterator it);  // REQUIRES: mu_ held

  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // guarded by mu_; most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
  std::uint64_t bytes_ = 0;  // guarded by mu_
};

}  // namespace vantor::maps
