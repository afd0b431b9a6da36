#include "tiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "common/random.h"
#include "common/text.h"
#include "mbtiles.h"
#include "platform/files.h"
#include "platform/unique_fd.h"

namespace vantor::maps {

namespace {

constexpr std::array<std::string_view, 4> kLayers = {"vec_w", "cva_w", "img_w", "cia_w"};
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kJpegStart{"\xff\xd8\xff", 3};
constexpr std::array<std::string_view, 4> kOfflineExtensions = {"png", "jpg", "jpeg", "tile"};
// The cache tree is four levels deep; anything deeper is not the station's and is not counted.
constexpr int kMaxCacheWalkDepth = 32;

using Fd = platform::UniqueFd;

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

Fd open_subdir(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The open descriptor when it names a regular file, with its status in `st`; else none.
Fd keep_regular(Fd fd, struct stat& st) {
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

// Opens the regular file `name` in `dir` without following a link and without blocking on a FIFO.
Fd open_regular(int dir, const std::string& name, struct stat& st) {
  return keep_regular(Fd(::openat(dir, name.c_str(), kFileFlags)), st);
}

// Set once the kernel (or a system-call filter) turns openat2 down; every later open walks level by level.
std::atomic<bool> g_walk_only{false};

// openat2 of `path` ("a/b/c") below `base`, the kernel applying the local read rule: no link at any level
// (RESOLVE_NO_SYMLINKS) and nothing outside `base` (RESOLVE_BENEATH). The descriptor, or -1 with errno set.
int openat2_beneath(int base, const std::string& path, int flags, std::uint64_t more_resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | more_resolve;
  return static_cast<int>(::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how));
}

// Opens `path` below `base` in one call under the local read rule. nullopt when openat2 is unavailable.
std::optional<Fd> open_beneath(int base, const std::string& path, int flags) {
  if (g_walk_only.load(std::memory_order_relaxed)) return std::nullopt;
  const int fd = openat2_beneath(base, path, flags, 0);
  if (fd >= 0) return Fd(fd);
  if (errno == ENOSYS || errno == E2BIG) {
    g_walk_only.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  return Fd();
}

// Set once the kernel turns RESOLVE_CACHED or RWF_NOWAIT down as unknown (or by a test): every `_nowait` read then
// reports that it would block.
std::atomic<bool> g_nowait_off{false};

// The errors of a kernel (or a system-call filter) that does not know openat2, its size or one of the flags.
bool kernel_lacks(int error) { return error == ENOSYS || error == EINVAL || error == E2BIG; }

QuickTile would_block() { return QuickTile{std::nullopt, true}; }

}  // namespace

void walk_level_by_level(bool on) { g_walk_only.store(on, std::memory_order_relaxed); }

void nowait_reads(bool on) { g_nowait_off.store(!on, std::memory_order_relaxed); }

namespace {

std::string join_path(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& c : components) {
    if (!path.empty()) path += '/';
    path += c;
  }
  return path;
}

// Walks `dirs` below the held maps folder, one openat per level, refusing links.
Fd walk_dirs(const MapsFolder& maps, const std::vector<std::string>& dirs) {
  const int base = maps.fd();
  if (base < 0) return {};
  if (dirs.empty()) return Fd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  Fd dir = open_subdir(base, dirs.front());
  for (std::size_t i = 1; i < dirs.size() && dir; ++i) dir = open_subdir(dir.get(), dirs[i]);
  return dir;
}

// The tile in the regular file `fd` whose status is `st`, read in full within the size limit; with `flags`
// RWF_NOWAIT only from the page cache (else would block). One byte more than the size is asked for, so a file that
// grew since fstat is still seen (and refused past the limit). A short read that reached the size is the end; one
// before it is read on, since with RWF_NOWAIT it may stop only where the cached part of the file ends.
QuickTile read_tile_fd(int fd, const struct stat& st, int flags) {
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxTileBytes) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  std::string bytes(size + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    iovec part{bytes.data() + got, bytes.size() - got};
    const ssize_t n = ::preadv2(fd, &part, 1, static_cast<off_t>(got), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (flags == 0) return {};
      if (errno == EAGAIN || errno == EOPNOTSUPP) return would_block();  // EOPNOTSUPP: this file system only
      if (kernel_lacks(errno)) {
        g_nowait_off.store(true, std::memory_order_relaxed);
        return would_block();
      }
      return {};
    }
    got += static_cast<std::size_t>(n);
    if (n == 0 || (got >= size && got < bytes.size())) break;
  }
  bytes.resize(got);
  return {accept_tile(std::move(bytes)), false};
}

std::vector<std::string> tile_dirs(std::string_view root, const TileAddress& a) {
  return {std::string(root), std::string(a.layer), std::to_string(a.z), std::to_string(a.x)};
}

std::uint64_t dir_size(int dir, int depth) {
  if (depth > kMaxCacheWalkDepth) return 0;
  const int fd = ::dup(dir);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      if (Fd sub = open_subdir(dir, e->d_name)) total += dir_size(sub.get(), depth + 1);
    }
  }
  ::closedir(d);
  return total;
}

// Opens `name` in `dir` as a directory, creating it when missing; a link or a non-directory fails.
Fd open_or_create_subdir(int dir, const std::string& name) {
  Fd sub = open_subdir(dir, name);
  if (sub || errno != ENOENT) return sub;
  if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return {};
  ::fsync(dir);
  return open_subdir(dir, name);
}


}  // namespace

MapsFolder::MapsFolder(std::filesystem::path dir) : path_(std::move(dir)) {}

MapsFolder::~MapsFolder() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

int MapsFolder::fd() const {
  if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
  std::lock_guard lock(open_mu_);
  if (const int fd = fd_.load(std::memory_order_relaxed); fd >= 0) return fd;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) fd_.store(fd, std::memory_order_release);
  return fd;
}

std::optional<std::string_view> find_layer(std::string_view name) {
  for (auto layer : kLayers)
    if (layer == name) return layer;
  return std::nullopt;
}

std::optional<std::string> check_tile_params(const std::vector<std::string>& params) {
  if (params.size() != 4) return "expected 4 path parameters";
  if (!parse_decimal(params[1], 0xFF)) return "Cannot parse `z` as an unsigned 8-bit number";
  if (!parse_decimal(params[2], 0xFFFF'FFFF)) return "Cannot parse `x` as an unsigned 32-bit number";
  if (!parse_decimal(params[3], 0xFFFF'FFFF)) return "Cannot parse `y` as an unsigned 32-bit number";
  return std::nullopt;
}

std::optional<TileAddress> tile_address(const std::vector<std::string>& params) {
  if (params.size() != 4) return std::nullopt;
  const auto layer = find_layer(params[0]);
  const auto z = parse_decimal(params[1], 0xFF);
  const auto x = parse_decimal(params[2], 0xFFFF'FFFF);
  const auto y = parse_decimal(params[3], 0xFFFF'FFFF);
  if (!layer || !z || !x || !y || *z > kMaxZoom) return std::nullopt;
  const std::uint64_t side = std::uint64_t{1} << *z;
  if (*x >= side || *y >= side) return std::nullopt;
  return TileAddress{*layer, static_cast<unsigned>(*z), static_cast<std::uint32_t>(*x),
                     static_cast<std::uint32_t>(*y)};
}

std::uint64_t mbtiles_row(const TileAddress& a, std::string_view scheme) {
  return scheme == "xyz" ? a.y : (std::uint64_t{1} << a.z) - 1 - a.y;
}

std::optional<std::string_view> tile_content_type(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return "image/png";
  if (bytes.starts_with(kJpegStart)) return "image/jpeg";
  return std::nullopt;
}

std::optional<Tile> accept_tile(std::string bytes) {
  if (bytes.size() > kMaxTileBytes) return std::nullopt;
  const auto type = tile_content_type(bytes);
  if (!type) return std::nullopt;
  return Tile{std::move(bytes), *type};
}

platform::UniqueFd open_local(const MapsFolder& maps, const std::vector<std::string>& components,
                              struct stat& st) {
  if (components.empty()) return {};
  if (const int base = maps.fd(); base >= 0) {
    if (auto fd = open_beneath(base, join_path(components), kFileFlags)) return keep_regular(std::move(*fd), st);
  }
  const std::vector<std::string> dirs(components.begin(), components.end() - 1);
  const Fd dir = walk_dirs(maps, dirs);
  if (!dir) return {};
  return open_regular(dir.get(), components.back(), st);
}

std::optional<Tile> read_local(const MapsFolder& maps, const std::vector<std::string>& components) {
  struct stat st {};
  const Fd file = open_local(maps, components, st);
  if (!file) return std::nullopt;
  return read_tile_fd(file.get(), st, 0).tile;
}

QuickTile read_local_nowait(const MapsFolder& maps, const std::vector<std::string>& components) {
  const int base = maps.held_fd();
  if (base < 0 || components.empty() || g_walk_only.load(std::memory_order_relaxed) ||
      g_nowait_off.load(std::memory_order_relaxed))
    return would_block();
  const Fd file(openat2_beneath(base, join_path(components), kFileFlags, RESOLVE_CACHED));
  if (!file) {
    if (errno == EAGAIN) return would_block();
    if (kernel_lacks(errno)) {
      g_nowait_off.store(true, std::memory_order_relaxed);
      return would_block();
    }
    return {};
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return read_tile_fd(file.get(), st, RWF_NOWAIT);
}

namespace {

std::vector<std::string> cache_file(const TileAddress& a) {
  auto components = tile_dirs("cache", a);
  components.push_back(std::to_string(a.y) + ".tile");
  return components;
}

}  // namespace

std::optional<Tile> read_cache(const MapsFolder& maps, const TileAddress& a) {
  return read_local(maps, cache_file(a));
}

QuickTile read_cache_nowait(const MapsFolder& maps, const TileAddress& a) {
  return read_local_nowait(maps, cache_file(a));
}

QuickTile read_offline_files_nowait(const MapsFolder& maps, const TileAddress& a) {
  auto components = tile_dirs("offline", a);
  components.emplace_back();
  const std::string y = std::to_string(a.y);
  for (auto ext : kOfflineExtensions) {
    components.back() = y + "." + std::string(ext);
    auto quick = read_local_nowait(maps, components);
    if (quick.tile || quick.would_block) return quick;
  }
  return {};
}

std::optional<Tile> read_offline(const MapsFolder& maps, const TileAddress& a) {
  if (!g_walk_only.load(std::memory_order_relaxed)) {
    // One openat2 per name: the first name usually hits, so this costs fewer calls than opening the folder.
    auto components = tile_dirs("offline", a);
    components.emplace_back();
    const std::string y = std::to_string(a.y);
    for (auto ext : kOfflineExtensions) {
      components.back() = y + "." + std::string(ext);
      if (auto tile = read_local(maps, components)) return tile;
    }
  } else if (const Fd dir = walk_dirs(maps, tile_dirs("offline", a))) {
    // The folder is walked once for the four names; each file is still opened without following a link.
    const std::string y = std::to_string(a.y);
    for (auto ext : kOfflineExtensions) {
      struct stat st {};
      const Fd file = open_regular(dir.get(), y + "." + std::string(ext), st);
      if (!file) continue;
      if (auto quick = read_tile_fd(file.get(), st, 0); quick.tile) return std::move(quick.tile);
    }
  }
  return read_offline_after_files(maps, a);
}

std::optional<Tile> read_offline_after_files(const MapsFolder& maps, const TileAddress& a) {
  if (auto tile = read_mbtiles(maps, a)) return tile;
  return read_cache(maps, a);
}

std::uint64_t cache_tree_size(const MapsFolder& maps) {
  const Fd cache = walk_dirs(maps, {"cache"});
  return cache ? dir_size(cache.get(), 0) : 0;
}

CacheWrite write_cache(const MapsFolder& maps, const TileAddress& a, std::string_view tile,
                       CacheSize& size) {
  std::lock_guard lock(size.mu);
  if (!size.bytes) size.bytes = cache_tree_size(maps);
  if (*size.bytes + tile.size() > kCacheLimitBytes) return CacheWrite::Full;

  if (maps.fd() < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(maps.path(), ec);
  }
  const int base = maps.fd();
  if (base < 0) return CacheWrite::Refused;
  Fd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const auto& name : tile_dirs("cache", a)) {
    if (!dir) return CacheWrite::Refused;
    dir = open_or_create_subdir(dir.get(), name);
  }
  if (!dir) return CacheWrite::Refused;

  const std::string target = std::to_string(a.y) + ".tile";
  struct stat st {};
  if (::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return CacheWrite::Exists;
  if (errno != ENOENT) return CacheWrite::Failed;

  // A unique temporary name, so that one left behind by a crash never blocks a later write.
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, ".%s.%016llx.tmp", target.c_str(), static_cast<unsigned long long>(random_u64()));
  Fd out(::openat(dir.get(), tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return CacheWrite::Failed;
  const bool written = platform::write_all(out.get(), tile) == 0 && ::fsync(out.get()) == 0;
  out.reset();
  if (!written || ::renameat(dir.get(), tmp, dir.get(), target.c_str()) != 0) {
    ::unlinkat(dir.get(), tmp, 0);
    return CacheWrite::Failed;
  }
  ::fsync(dir.get());
  *size.bytes += tile.size();
  return CacheWrite::Written;
}

}  // namespace vantor::maps
