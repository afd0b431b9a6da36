// The archive manifest "registry/data/archive-manifest.txt": what the last completed synchronisation left in the
// archive folder, by file identity, so that the start-up check reads only the files that changed while the station
// was stopped. Internal to the archive library; database thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantor::archive::detail {

// What tells a file's content apart without reading it: a rename of another file over it changes the inode, a write
// changes the modification and change times (ns), and restoring the modification time (`touch -r`) changes the
// change time, which no user can set. All zero means unknown: the file must be read.
struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool known() const { return inode != 0; }
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file; unknown for anything else.
FileIdentity identity_of(const struct stat& st);

// lstat of `path`: unknown when it is missing, not a regular file, or cannot be read.
FileIdentity identity_at(const std::filesystem::path& path);

struct Manifest {
  std::string token;  // also recorded in the register when the synchronisation completed
  std::int64_t schema = 0;  // the register's schema version then: a schema changed since needs a new copy
  FileIdentity index, copy;
  std::unordered_map<std::string, FileIdentity> cards;  // by record id: one entry per record of the register
};

std::filesystem::path manifest_path(const std::filesystem::path& data_root);

// The file's text: a version line, the token, the index and copy identities, one line per card, and an end line with
// the count and a checksum of everything before it.
std::string format_manifest(const Manifest& manifest);

// nullopt for anything format_manifest did not write: another version, a line out of place, a bad number or id, a
// repeated card, a wrong count or checksum, or bytes after the end line.
std::optional<Manifest> parse_manifest(std::string_view text);

}  // namespace vantor::archive::detail
