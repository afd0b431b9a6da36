/*
 * Keeps recently used tiles in memory up to a byte limit. A list runs from the latest use to the
 * oldest, and an index leads from a tile's key to its place in the list; both change together with
 * the byte total under one mutex.
 */
#include "memory_cache.h"

namespace vantor::maps {

namespace {

std::string cache_key(const TileAddress& a) {
  std::string key(a.layer);
  key += '/';
  key += std::to_string(a.z);
  key += '/';
  key += std::to_string(a.x);
  key += '/';
  key += std::to_string(a.y);
  return key;
}

}  // namespace

// Call with mu_ held. The list node goes last because the two steps before it read from it.
void TileMemoryCache::erase(std::list<Entry>::iterator it) {
  bytes_ -= it->value.tile->bytes.size();
  index_.erase(it->key);
  order_.erase(it);
}

std::optional<CachedTile> TileMemoryCache::find(const TileAddress& a, std::uint64_t now_ms) {
  const std::string key = cache_key(a);
  std::lock_guard lock(mu_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  const auto it = found->second;
  // An entry stored later than now, after the clock was set back, is dropped as well.
  if (now_ms >= it->stored_ms + kMemoryCacheExpiryMs || now_ms < it->stored_ms) {
    erase(it);
    return std::nullopt;
  }
  // Splicing moves the node without invalidating the iterator held in index_.
  order_.splice(order_.begin(), order_, it);
  return it->value;
}

void TileMemoryCache::store(const TileAddress& a, CachedTile entry, std::uint64_t now_ms) {
  const std::uint64_t size = entry.tile->bytes.size();
  if (size > limit_) return;
  std::string key = cache_key(a);
  std::lock_guard lock(mu_);
  // Replacing comes before evicting, so the old entry's bytes don't push out other tiles.
  if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
  while (!order_.empty() && bytes_ + size > limit_) erase(std::prev(order_.end()));
  order_.push_front(Entry{key, std::move(entry), now_ms});
  index_.emplace(std::move(key), order_.begin());
  bytes_ += size;
}

std::uint64_t TileMemoryCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t TileMemoryCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace vantor::maps
