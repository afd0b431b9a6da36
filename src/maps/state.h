// The map service state and the tile and status logic behind the routes (Asio, no Beast).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <string_view>

#include "maps/maps.h"
#include "online.h"
#include "memory_cache.h"
#include "permits.h"
#include "prepare.h"
#include "tiles.h"

namespace vantor::maps {

inline constexpr unsigned kOnlinePermits = 4;
inline constexpr std::chrono::milliseconds kPermitWait{100};
// A tile request waits at most this long for a lookup slot; it is then answered as missing.
inline constexpr std::chrono::milliseconds kLookupWait{10'000};
// After a failed online fetch no fetch is tried for this long, for any request.
inline constexpr std::uint64_t kOnlinePauseMs = 30'000;

struct TileReply {
  unsigned status = 404;
  std::shared_ptr<const Tile> tile;  // with status 200; shared with the memory cache, never copied
  std::string_view source;           // "offline-or-cache", "tianditu" or "offline" with a tile
};

struct MapService::State {
  State(MapConfig config, BlockingPool& blocking);
  ~State();

  std::uint64_t now_ms() const;
  // A tile for a valid address whose request passed the guard. Runs on a network thread; a file the kernel can
  // read without waiting is read here, every other piece of blocking work is handed to the pools.
  boost::asio::awaitable<TileReply> serve_tile(TileAddress a);
  // The status without the offline files, and with them (blocking: lists the offline folder).
  nlohmann::json status() const;
  nlohmann::json status_with_files() const;

  // constant after construction
  // Shared with background cache writes, which may still run after a request is answered.
  const std::shared_ptr<const MapsFolder> maps;
  const std::optional<std::string> key;
  const std::function<std::uint64_t()> clock;
  const std::function<void()> on_blocking;
  BlockingPool& blocking;

  TileClient client;
  BlockingPool fetch_pool{kOnlinePermits};  // declared after the client: joined before it goes
  Permits permits{kOnlinePermits};
  // Lookups (cache, offline files, MBTiles) holding a blocking pool thread, at most MapConfig::lookup_slots.
  Permits lookup_slots;
  // Cache writes holding a blocking pool thread: one, since the cache size's mutex serialises them anyway and a
  // second would only hold a thread while it waits for the first.
  Permits cache_writes{1};

  std::atomic<std::uint64_t> pause_until{0};
  std::atomic<std::uint64_t> served_online{0};
  std::atomic<std::uint64_t> served_offline{0};
  std::atomic<std::uint64_t> missing_tiles{0};
  TileMemoryCache memory;
  // Shared with background cache writes, which may still run after a request is answered.
  const std::shared_ptr<CacheSize> cache_size = std::make_shared<CacheSize>();
  PrepareJob prepare{*this};  // last: its threads use the members above and are joined first

 private:
  // Writes the fetched tile to the cache folder in the background, once a cache write slot is free (within
  // kLookupWait, else not at all). REQUIRES: called on the request's executor; refers to this state until done.
  void start_cache_write(const TileAddress& a, std::shared_ptr<const Tile> tile,
                         const boost::asio::any_io_executor& executor);
  // Runs `work` on the blocking pool once a lookup slot is free; nullopt when none came free within kLookupWait.
  template <typename F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> lookup(F work);
};

}  // namespace vantor::maps
