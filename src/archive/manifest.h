// The archive manifest "registry/data/archive-manifest.txt": what the completed synchronisations left in the archive
// folder, by file identity, so that the start-up check reads only the files that changed while the station was
// stopped. An append-only log: each synchronisation appends the cards it checked, wrote or removed and a closing sync
// record; from time to time the log is written afresh with one record per card. Internal to the archive library;
// database thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/api_error.h"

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

// What a completed synchronisation vouches for besides the cards.
struct ManifestSync {
  std::string token;  // also recorded in the register when the synchronisation completed
  std::int64_t schema = 0;  // the register's schema version then: a schema changed since needs a new copy
  FileIdentity index, copy;
};

// Where the next append continues: the manifest file as its last write or read found it.
struct ManifestLog {
  FileIdentity file;
  std::uint64_t checksum = 0;  // the running checksum at its end
  std::uint64_t compacted_size = 0;  // bytes up to the end of its first sync record: what a fresh write held
};

struct ManifestCard {
  std::string_view id;  // a record id
  FileIdentity file;
};

// The log replayed: its last sync record and every card as the records up to it leave them.
struct ManifestState {
  ManifestSync sync;
  std::vector<ManifestCard> cards;  // one per card in ascending id order, viewing the text parsed
  std::uint64_t checksum = 0;
  std::uint64_t compacted_size = 0;

  bool contains(std::string_view id) const;
};

// The cards a synchronisation checked, wrote or removed, by record id: the identity each has now (unknown: to be
// read by the next start), nullopt for a card removed.
using CardChanges = std::unordered_map<std::string, std::optional<FileIdentity>>;

std::filesystem::path manifest_path(const std::filesystem::path& data_root);

// The text is a version line, then records of one line each ending in a running checksum of the text up to that
// point: "card ID INODE SIZE MTIME CTIME", "gone ID" and "sync TOKEN SCHEMA INDEX... COPY...". A fresh log holds
// one card record per card in ascending id order, then its sync record; appended records follow in any order.
// nullopt for anything the writers below did not leave complete: another version, a bad record or checksum, a card
// id that is not a record id, a fresh part out of order, a last record that is not a sync record, or a torn line.
std::optional<ManifestState> parse_manifest(std::string_view text);

// Appends records to manifest text, keeping the running checksum.
class ManifestText {
 public:
  // Continues a log whose running checksum is `checksum`.
  ManifestText(std::string& out, std::uint64_t checksum) : out_(out), checksum_(checksum) {}
  // Starts a new log in `out` with the version line.
  static ManifestText fresh(std::string& out);

  // REQUIRES: store::is_record_id(id).
  void card(std::string_view id, const FileIdentity& f);
  void gone(std::string_view id);
  void sync(const ManifestSync& s);
  std::uint64_t checksum() const { return checksum_; }

 private:
  void close_record(std::size_t start);
  std::string& out_;
  std::uint64_t checksum_;
};

// Records a completed synchronisation in the manifest at `path` and returns the file as it is now. With `every_card`,
// `cards` names every card there is and the manifest is written afresh. Otherwise `cards` and the sync record are
// appended to the file `log` describes (an error, writing nothing, when it is not that very file), and the log is
// written afresh from its own records and these once it has grown past twice its compacted size. A crash at any point
// leaves the previous manifest, the new one, or one that parse_manifest refuses.
store::Result<ManifestLog> record_sync(const std::filesystem::path& path, const std::optional<ManifestLog>& log,
                                       const CardChanges& cards, bool every_card, const ManifestSync& sync);

}  // namespace vantor::archive::detail
