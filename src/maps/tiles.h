// Tile addresses, the tile content rule, and every local file and MBTiles access of the tile service. Plain
// blocking code that callers run on the blocking pool, except the `_nowait` reads, which never wait and are meant
// for a network thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace vantor::maps {

// Every source: a tile is at most this many bytes.
inline constexpr std::size_t kMaxTileBytes = 2'097'152;
// The tile cache grows to at most this many bytes; there is no eviction.
inline constexpr std::uint64_t kCacheLimitBytes = 536'870'912;
inline constexpr unsigned kMaxZoom = 18;

// The maps folder. Its descriptor is opened on first use and held until destruction, so a lookup opens a file below
// it in one openat2 (or, where the kernel lacks openat2, with one openat per level); while it cannot be opened (not created yet) every use tries again. The maps
// folder itself may be reached through links (the data root is the operator's choice); nothing below it is.
// Implicit from a path, for one-off callers. Any thread.
class MapsFolder {
 public:
  MapsFolder(std::filesystem::path dir);  // NOLINT(google-explicit-constructor)
  ~MapsFolder();
  MapsFolder(const MapsFolder&) = delete;
  MapsFolder& operator=(const MapsFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The held descriptor, or -1 with errno set when the folder cannot be opened now.
  int fd() const;
  // The held descriptor once fd() has opened it, else -1; never opens (no system call).
  int held_fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  const std::filesystem::path path_;
  mutable std::mutex open_mu_;
  mutable std::atomic<int> fd_{-1};
};

struct TileAddress {
  std::string_view layer;  // one of the four layer names (static storage)
  unsigned z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// The canonical name when `name` is exactly one of "vec_w", "cva_w", "img_w", "cia_w".
std::optional<std::string_view> find_layer(std::string_view name);

// The route's parameter check: z parses as an unsigned 8-bit number, x and y as unsigned 32-bit numbers (ASCII
// digits only). nullopt when they parse, else the reason (the layer is checked by the handler).
std::optional<std::string> check_tile_params(const std::vector<std::string>& params);

// A valid address: known layer, z <= 18, x and y < 2^z. REQUIRES: check_tile_params passed.
std::optional<TileAddress> tile_address(const std::vector<std::string>& params);

// The MBTiles "tile_row" of an address: y as is when the file's metadata scheme is "xyz", else (TMS, also when the
// scheme is missing) 2^z - 1 - y. REQUIRES: `a` came from tile_address.
std::uint64_t mbtiles_row(const TileAddress& a, std::string_view scheme);

struct Tile {
  std::string bytes;
  std::string_view content_type;  // "image/png" or "image/jpeg", from the signature
};

// "image/png" when `bytes` starts with the PNG signature, "image/jpeg" with FF D8 FF, else nullopt.
std::optional<std::string_view> tile_content_type(std::string_view bytes);

// A tile when `bytes` is within the size limit and starts with an image signature.
std::optional<Tile> accept_tile(std::string bytes);

// The local read rule: the file below the maps folder named by `components` (single names), opened in one openat2
// that refuses a link at any level and any path leaving the folder (without openat2: reached one component at a time
// with O_NOFOLLOW), and read through that descriptor. A link at any level, a non-regular file, more than 2 MiB, no
// image signature or any error: nullopt.
std::optional<Tile> read_local(const MapsFolder& maps, const std::vector<std::string>& components);

// The descriptor of the regular file the local read rule reaches (no size or content check), with its status in
// `st`; not valid when refused.
platform::UniqueFd open_local(const MapsFolder& maps, const std::vector<std::string>& components, struct stat& st);

// Tests: opens every file by the level-by-level walk (true), as on a kernel without openat2, or by openat2 again.
void walk_level_by_level(bool on);

// "cache/{layer}/{z}/{x}/{y}.tile" under the local read rule.
std::optional<Tile> read_cache(const MapsFolder& maps, const TileAddress& a);

// The offline lookup, first hit wins: "offline/{layer}/{z}/{x}/{y}" with png, jpg, jpeg, tile; the MBTiles file;
// the cache file again.
std::optional<Tile> read_offline(const MapsFolder& maps, const TileAddress& a);

// The offline lookup once its files are known to be absent: the MBTiles file, then the cache file.
std::optional<Tile> read_offline_after_files(const MapsFolder& maps, const TileAddress& a);

// A local read that must not wait for the disk: the tile; none, for good (absent or refused by the local read
// rule); or none with `would_block` when the kernel could only have answered by waiting, so the blocking read
// is still to be done.
struct QuickTile {
  std::optional<Tile> tile;
  bool would_block = false;
};

// The local read rule on a network thread: the file opened by one openat2 that also resolves only through the
// kernel's cached directory entries (RESOLVE_CACHED), its status taken, and its bytes read with RWF_NOWAIT from the
// page cache. Would block as well while the maps folder has not been opened by fd() yet, where the kernel lacks
// either flag (learnt once and remembered) or lacks openat2, and while nowait_reads(false) is in force.
QuickTile read_local_nowait(const MapsFolder& maps, const std::vector<std::string>& components);

// read_cache without waiting.
QuickTile read_cache_nowait(const MapsFolder& maps, const TileAddress& a);

// The offline files of the offline lookup (png, jpg, jpeg, tile, in this order) without waiting; none for good
// means the rest of the lookup is read_offline_after_files. Would block as soon as one name would, since a later
// name must not win over it.
QuickTile read_offline_files_nowait(const MapsFolder& maps, const TileAddress& a);

// Tests: every `_nowait` read reports that it would block (false), as on a kernel without the flags, or tries the
// kernel again (true).
void nowait_reads(bool on);

// Total bytes of the regular files below "cache" (links skipped, directories descended). 0 when it is missing.
std::uint64_t cache_tree_size(const MapsFolder& maps);

// The cache's running size, shared by every cache write. The mutex is held for a whole write, which also
// serialises writes.
struct CacheSize {
  std::mutex mu;
  std::optional<std::uint64_t> bytes;  // guarded by mu; empty until the first write walks the cache
};

enum class CacheWrite { Written, Exists, Full, Refused, Failed };

// Writes `tile` to "cache/{layer}/{z}/{x}/{y}.tile" unless it exists or the cache would exceed its limit: missing
// folders created with the same no-link walk, the bytes written to a uniquely named temporary file beside the
// target, flushed, renamed over it, and the folder flushed.
CacheWrite write_cache(const MapsFolder& maps, const TileAddress& a, std::string_view tile,
                       CacheSize& size);

}  // namespace vantor::maps
