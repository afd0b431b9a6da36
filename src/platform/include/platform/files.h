// Durable file writes shared by every module that keeps files: the archive folder, the receiver configuration and
// the tile cache. Blocking: call from the database thread or the blocking pool, never from a network thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vantor::platform {

// Permission bits of a written file (before the process's umask): readable by everyone, or by its owner only (for
// files that hold a password).
inline constexpr unsigned kOwnerWritesAllRead = 0644;
inline constexpr unsigned kOwnerOnly = 0600;

// Writes all of `bytes` at the descriptor's position, retrying short writes and EINTR. Returns 0 or errno.
int write_all(int fd, std::string_view bytes);

// Where a durable write failed: the path the failing call named and its errno.
struct FileFailure {
  std::filesystem::path path;
  int err = 0;
};

// Writes `bytes` to `path` (creating or truncating it, never through a symbolic link) and flushes its data to disk.
// For a file that is then renamed into place; the caller flushes the folder after its renames. Returns 0 or errno.
// An existing file's permissions are narrowed to `mode`.
int write_file_flushed(const std::filesystem::path& path, std::string_view bytes, unsigned mode = kOwnerWritesAllRead);

// Flushes a folder itself, so that the renames and removals inside it are on disk. Returns 0 or errno.
int sync_folder(const std::filesystem::path& dir);

// Writes `bytes` to the same name with the extension "tmp" (never through a symbolic link), flushes it, renames it
// over `target` and flushes the folder, so that `target` holds either its old or its new bytes after a crash.
std::optional<FileFailure> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                 unsigned mode = kOwnerWritesAllRead);

}  // namespace vantor::platform
