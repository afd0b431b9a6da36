// The HTTPS client of the online map service (libcurl). Blocking: every call runs on a pool thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "maps/fetch_limits.h"
#include "tiles.h"

namespace vantor::maps {

// The online request's path and query for `a` with `key`: "/{layer}/wmts?SERVICE=WMTS&...&tk={key}", values
// URL-encoded. The result carries the key: never log it.
std::string tile_request_target(const TileAddress& a, const std::string& key);

class TileClient {
 public:
  // `base` is the service's HTTPS origin without a trailing slash. `extra_ca_pem`, when not empty, is trusted in
  // addition to the system's certificate store; verification is always on.
  TileClient(std::string base, std::string extra_ca_pem, FetchLimits limits = {});
  ~TileClient();
  TileClient(const TileClient&) = delete;
  TileClient& operator=(const TileClient&) = delete;

  // Fetches one tile; any failure (connection, status, size, content, time) is nullopt, without details, since
  // they could carry the key. Blocking; safe to call from several threads at once.
  std::optional<Tile> fetch(const TileAddress& a, const std::string& key);

  // Makes fetches in flight fail promptly and every later one fail at once (shutdown). Any thread.
  void abort_all() { aborted_.store(true); }

 private:
  struct Handle;
  Handle* take_handle();
  void give_back(Handle* h);

  const std::string base_;
  const FetchLimits limits_;
  std::string ca_blob_;  // constant after construction; empty: the system's store alone
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::vector<Handle*> idle_;  // guarded by mu_; handles keep their connections for the next fetch
};

}  // namespace vantor::maps
