/*
 * Builds the configuration from the environment and answers tile requests, cheapest source first:
 * memory, files readable without waiting, lookups on the pool, the online fetch and last the
 * offline files. A tile found below memory is put into memory, and a fetched one is also written
 * to the cache folder in the background. A failed fetch starts a pause shared by all requests,
 * during which tiles come from local sources. Construction ends by resuming the prepare job;
 * teardown aborts fetches before it joins threads.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "common/text.h"
#include "state.h"

namespace vantor::maps {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOfflineLayout = "maps/offline/{layer}/{z}/{x}/{y}.png or maps/offline/{layer}.mbtiles";

std::uint64_t system_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Only `text` is lowered, so `prefix` must already be lowercase. The size check comes first so
// that a shorter text simply fails to match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Null, invalid UTF-8 and whitespace-only values all mean no key. The trimming is just for the
// test: a key that passes is returned with its surrounding spaces.
std::optional<std::string> key_from_token(const char* value) {
  if (!value) return std::nullopt;
  const std::string_view v(value);
  if (!is_valid_utf8(v) || trim_unicode_space(v).empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> https_origin(std::string_view value) {
  constexpr std::string_view kScheme = "https://";
  if (!starts_with_ascii_ci(value, kScheme)) return std::nullopt;
  std::string_view authority = value.substr(kScheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty()) return std::nullopt;
  // Bytes of 0x80 and above are refused whether char is signed or not: 0xE4 is -28 when signed,
  // caught by the first test, and 228 when unsigned, caught by the second.
  for (char c : authority) {
    // No path, query, fragment or user information; visible ASCII only.
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
  }
  return "https://" + std::string(authority);
}

// Yields either a usable config or a message saying which variable is wrong. For the two VANTOR
// variables, empty counts as unset.
std::variant<MapConfig, std::string> map_config_from_environment(const std::filesystem::path& data_root) {
  MapConfig config;
  config.maps_dir = data_root / "maps";
  config.key = key_from_token(std::getenv("TIANDITU_TOKEN"));
  if (const char* base = std::getenv("VANTOR_TILE_BASE"); base && *base) {
    auto origin = https_origin(base);
    if (!origin) return std::string("VANTOR_TILE_BASE 不是 HTTPS 源地址（https://主机[:端口]）");
    config.base_address = std::move(*origin);
  }
  if (const char* ca = std::getenv("VANTOR_TILE_CA_FILE"); ca && *ca) {
    std::ifstream in(ca, std::ios::binary);
    if (!in) return "无法读取 VANTOR_TILE_CA_FILE 指定的证书文件：" + std::string(std::strerror(errno));
    config.extra_ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Looks only for the PEM marker; the certificate itself is not parsed here.
    if (config.extra_ca_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return std::string("VANTOR_TILE_CA_FILE 指定的文件中没有 PEM 证书");
  }
  return config;
}

// An empty clock falls back to system time. At least one lookup slot is kept, since with zero
// every lookup would wait out kLookupWait and be answered as missing.
MapService::State::State(MapConfig config, BlockingPool& blocking_pool)
    : maps(std::make_shared<const MapsFolder>(std::move(config.maps_dir))),
      key(std::move(config.key)),
      clock(config.clock_ms ? std::move(config.clock_ms) : std::function<std::uint64_t()>(system_now_ms)),
      on_blocking(std::move(config.on_blocking)),
      blocking(blocking_pool),
      client(std::move(config.base_address), std::move(config.extra_ca_pem), config.fetch_limits),
      lookup_slots(std::max(1u, config.lookup_slots)) {}

MapService::State::~State() {
  // Fetches in flight fail at once, so the job's threads end promptly.
  client.abort_all();
  // The joins run in the destructor body, while every member still exists. They may be second
  // joins after MapService::join(), so both must tolerate being repeated.
  prepare.join();
  fetch_pool.join();
}

std::uint64_t MapService::State::now_ms() const { return clock(); }

asio::awaitable<TileReply> MapService::State::serve_tile(TileAddress a) {
  const auto probe = [this] {
    if (on_blocking) on_blocking();
  };
  const auto share = [](std::optional<Tile> tile) {
    return tile ? std::make_shared<const Tile>(std::move(*tile)) : nullptr;
  };
  // Every result other than a memory hit passes through here, which keeps counters and memory in
  // step. Misses are counted but not stored, so a later request searches again. `source` must be a
  // string literal, because the memory cache keeps the view.
  const auto answer = [this, a](std::shared_ptr<const Tile> tile, std::string_view source) {
    if (!tile) {
      missing_tiles.fetch_add(1, std::memory_order_relaxed);
      return TileReply{404, nullptr, {}};
    }
    (source == "tianditu" ? served_online : served_offline).fetch_add(1, std::memory_order_relaxed);
    memory.store(a, CachedTile{tile, source}, now_ms());
    return TileReply{200, std::move(tile), source};
  };

  // A hot tile is answered here, on the network thread, without a trip to any pool.
  if (auto hot = memory.find(a, now_ms())) {
    (hot->source == "tianditu" ? served_online : served_offline).fetch_add(1, std::memory_order_relaxed);
    co_return TileReply{200, std::move(hot->tile), hot->source};
  }

  // A cold file is read here too while the kernel has its names and bytes at hand; the pool takes over where the
  // kernel would wait, and for the MBTiles file.
  QuickTile quick = read_cache_nowait(*maps, a);
  if (quick.tile) co_return answer(share(std::move(quick.tile)), "offline-or-cache");
  const bool cache_unknown = quick.would_block;

  // The pause ends at an absolute time on this service's clock, so it must be compared with
  // now_ms().
  if (!key || now_ms() < pause_until.load()) {
    // No online step: the cache and the offline sources in one trip to the pool.
    bool files_absent = false;
    if (!cache_unknown) {
      quick = read_offline_files_nowait(*maps, a);
      if (quick.tile) co_return answer(share(std::move(quick.tile)), "offline");
      // No tile and no would_block means the plain files were really checked, so the pool can skip
      // them.
      files_absent = !quick.would_block;
    }
    auto found = co_await lookup([this, a, probe, files_absent] {
      probe();
      if (files_absent) return std::pair{read_offline_after_files(*maps, a), false};
      if (auto t = read_cache(*maps, a)) return std::pair{std::move(t), true};
      return std::pair{read_offline(*maps, a), false};
    });
    // The outer optional is empty when no slot came free; the inner one is empty when the search
    // ran and found nothing. Both end as 404.
    if (!found) co_return answer(nullptr, "");
    co_return answer(share(std::move(found->first)), found->second ? "offline-or-cache" : "offline");
  }

  if (cache_unknown) {
    auto cached = co_await lookup([this, a, probe] {
      probe();
      return read_cache(*maps, a);
    });
    if (cached && *cached) co_return answer(share(std::move(*cached)), "offline-or-cache");
  }

  // Checked again because the cache lookup may have waited while another request's fetch failed
  // and began a pause.
  if (now_ms() >= pause_until.load()) {
    // When no permit comes within kPermitWait, the request goes on to the offline files without
    // starting a pause. The permit is held until this block ends, so it covers the whole fetch.
    if (auto permit = co_await permits.acquire(kPermitWait)) {
      auto fetched = co_await run_blocking(fetch_pool, [this, a, probe] {
        probe();
        return client.fetch(a, *key);
      });
      if (fetched) {
        auto tile = share(std::move(fetched));
        start_cache_write(a, tile, co_await asio::this_coro::executor);
        co_return answer(std::move(tile), "tianditu");
      }
      // A fetch that returns nothing at 1,000,000 ms blocks further fetches until 1,030,000 ms.
      pause_until.store(now_ms() + kOnlinePauseMs);
    }
  }

  quick = read_offline_files_nowait(*maps, a);
  if (quick.tile) co_return answer(share(std::move(quick.tile)), "offline");
  const bool files_absent = !quick.would_block;
  auto offline = co_await lookup([this, a, probe, files_absent] {
    probe();
    return files_absent ? read_offline_after_files(*maps, a) : read_offline(*maps, a);
  });
  co_return answer(offline ? share(std::move(*offline)) : nullptr, "offline");
}

// The slot lives in this coroutine's frame until the work is done, so slots limit running lookups
// and not just their start.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> MapService::State::lookup(F work) {
  auto slot = co_await lookup_slots.acquire(kLookupWait);
  if (!slot) co_return std::nullopt;
  co_return co_await run_blocking(blocking, work);
}

void MapService::State::start_cache_write(const TileAddress& a, std::shared_ptr<const Tile> tile,
                                          const asio::any_io_executor& executor) {
  // Not waited for: the request is answered meanwhile. Errors of the write are ignored.
  asio::co_spawn(
      executor,
      [this, a, tile = std::move(tile)]() -> asio::awaitable<void> {
        // The lambda owns the tile and co_spawn keeps the lambda until the coroutine ends, so this
        // reference stays valid on the pool thread after the request has returned.
        const Tile& bytes = *tile;
        try {
          (void)co_await run_blocking_capped(blocking, cache_writes, kLookupWait, [this, &a, &bytes] {
            if (on_blocking) on_blocking();
            return write_cache(*maps, a, bytes.bytes, *cache_size);
          });
        } catch (...) {
          // as a failed write
        }
      },
      asio::detached);
}

nlohmann::json MapService::State::status() const {
  // Read once, so that "mode" and "retryAfterMs" describe the same pause. The latter is a point in
  // time, not a duration.
  const std::uint64_t pause = pause_until.load();
  const bool offline = !key || now_ms() < pause;
  return nlohmann::json{{"provider", "tianditu"},
                        {"keyConfigured", key.has_value()},
                        {"mode", offline ? "offline" : "online-preferred"},
                        {"retryAfterMs", pause},
                        {"servedOnline", served_online.load()},
                        {"servedOffline", served_offline.load()},
                        {"missingTiles", missing_tiles.load()},
                        {"cacheLimitBytes", kCacheLimitBytes},
                        {"offlineLayout", kOfflineLayout}};
}

nlohmann::json MapService::State::status_with_files() const {
  nlohmann::json s = status();
  nlohmann::json files = nlohmann::json::array();
  // With the error code overloads, a missing offline folder gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(maps->path() / "offline", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    // is_regular_file follows links, so links need their own test to be left out.
    if (p.extension() != ".mbtiles" || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    files.push_back({{"name", p.filename().string()}, {"bytes", it->file_size(ec)}});
  }
  // Directory order is unspecified; sorting by name makes the report repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a["name"] < b["name"]; });
  s["offlineFiles"] = std::move(files);
  return s;
}

MapService::MapService(MapConfig config, BlockingPool& blocking)
    : state_(std::make_unique<State>(std::move(config), blocking)) {
  // Resumed only once the state is fully built, because the job's threads use its other members.
  state_->prepare.resume();
}

MapService::~MapService() = default;

// Returns without waiting. The stop request goes first, so a job whose fetch is aborted finds it
// already set.
void MapService::abort_online() {
  state_->prepare.request_stop();
  state_->client.abort_all();
}

// The caller's blocking pool is not joined here. Lookups and cache writes on it refer to the
// state, so they must have finished before the service is destroyed.
void MapService::join() {
  state_->prepare.request_stop();
  state_->client.abort_all();
  state_->prepare.join();
  state_->fetch_pool.join();
}

}  // namespace vantor::maps
