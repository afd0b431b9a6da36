// The map module: tiles of four layers from a memory cache of hot tiles, the tile cache folder, the online map
// service (天地图) or the operator's offline tiles; the offline preparation job that fills "maps/offline/{layer}.mbtiles";
// everything under the maps folder. Called from the network threads (routes, answered in memory or handed on) and
// at start-up and shutdown from the main thread; its file and SQLite work runs on the blocking pool (a tile file the
// kernel can open and read without waiting is read on the network thread), its online fetches and the preparation
// job on threads of its own. It never blocks a network thread and never reads through a link below the maps folder.
// The routes are in "maps/routes.h".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/blocking.h"
#include "maps/fetch_limits.h"

namespace vantor::maps {

// The online service's public HTTPS origin, used unless VANTOR_TILE_BASE names another.
inline constexpr std::string_view kDefaultTileBase = "https://t0.tianditu.gov.cn";

struct MapConfig {
  std::filesystem::path maps_dir;  // "maps" under the data root; need not exist yet
  std::string base_address = std::string(kDefaultTileBase);  // HTTPS origin, no trailing slash
  std::optional<std::string> key;  // the access key; never logged or shown
  std::string extra_ca_pem;        // certificates trusted besides the system's store; may be empty
  FetchLimits fetch_limits;        // the station's limits by default; tests on a loaded machine widen them
  std::function<std::uint64_t()> clock_ms;  // ms since the Unix epoch; empty: the system clock
  // Tile lookups that may hold a thread of the blocking pool at once. The station gives half the pool, so that
  // requests for hostile map files never starve the rest of the blocking work.
  unsigned lookup_slots = 1;
  // Test probe: called on the thread that runs each piece of blocking work (file, SQLite, curl).
  std::function<void()> on_blocking;
};

// The key rule: present when the value is valid UTF-8 and not empty after trimming white space; the value itself
// is used unchanged.
std::optional<std::string> key_from_token(const char* value);

// `value` as an HTTPS origin ("https://host[:port]", one trailing slash dropped), or nullopt.
std::optional<std::string> https_origin(std::string_view value);

// Reads TIANDITU_TOKEN, VANTOR_TILE_BASE and VANTOR_TILE_CA_FILE once. An invalid base or an unreadable
// certificate file is a start failure: the text for the "Error: " line.
std::variant<MapConfig, std::string> map_config_from_environment(const std::filesystem::path& data_root);

// The map service state: built once at start-up and kept until the process ends.
class MapService {
 public:
  // `blocking` runs the file and SQLite work and must outlive every request; online fetches run on the service's
  // own threads, one per permit, so a slow server never holds the station's blocking pool.
  MapService(MapConfig config, BlockingPool& blocking);
  // Aborts online fetches still running and waits for their threads.
  ~MapService();
  MapService(const MapService&) = delete;
  MapService& operator=(const MapService&) = delete;

  // Shutdown: fetches in flight fail promptly, no new one starts, and the preparation job stops (resumed at the
  // next start). Any thread.
  void abort_online();
  // Shutdown, once the runtime has stopped: aborts the online fetches and waits for the fetch and job threads
  // (the fetch threads post to the runtime), so that the runtime can be destroyed next. The file and SQLite work is the blocking pool's.
  void join();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vantor::maps
