// The archive folder: record cards, the index, the database copies kept in step with the register (ArchiveKeeper, which
// also owns what the synchronisation remembers about a connection), the exports (export.h) and the start-up check for
// a lost register. Everything here runs on the database thread (it reads the database through the thread's
// RegistryStore) or, for exports, on a reader connection of its own; never on a network thread. Files a
// synchronisation frees are closed on the blocking pool. Reads the register only through the store's typed calls; knows nothing of HTTP.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/blocking.h"
#include "store/api_error.h"
#include "store/records.h"
#include "store/registry_store.h"

namespace vantor::archive {

using store::ApiError;
using store::Result;

// How a card shows its photos: as data URLs (a file that opens offline: archive folder, ZIP package, card
// download), or as links to "/api/records/{id}/photos/{n}" (the "/r/{id}" page).
enum class PhotoMode { Embedded, Linked };

// The self-contained HTML card of one record (UTF-8). BadRequest "档案 ID 无效" when `record` has no string
// `id`; photo read failures are returned as they are.
Result<std::string> render_record_card(store::RegistryStore& store, const store::RecordView& record,
                                       PhotoMode photos);

// Writes `bytes` to `target` with the extension replaced by ".tmp" (appended when there is none), flushes the
// file, renames it over `target` and flushes the directory, so the content is on disk when this returns.
// Internal with the I/O error text on failure; a failed rename leaves the temporary file behind.
// Thread-safe (touches only the given paths).
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// "档案库" under the data root, and its card folder "档案库/档案卡".
std::filesystem::path archive_folder(const std::filesystem::path& data_root);
std::filesystem::path card_folder(const std::filesystem::path& data_root);

// The archive folder's database copy "登记数据库.sqlite" and its previous copy "登记数据库.previous.sqlite", in that
// order (whether or not they exist).
std::vector<std::filesystem::path> database_copies(const std::filesystem::path& data_root);

// A register without records beside an archive copy that holds some: a lost database, not a first start.
struct LostRegister {
  std::string message;  // for the operator: where the copy is and how to restore it
};

// Opens the register for the station's start (open_registry_store), unless it is a lost one, whatever emptied it (a
// missing, 0-byte or schema-only file): the first synchronisation would replace the archive's copy and delete its
// cards. A lost register is refused and the copies are left alone; a register this call created is removed again.
// The copy that speaks for the archive is its database copy, or the previous copy when that one is missing or
// unreadable. Called once, before the database thread starts.
std::variant<store::RegistryStore, ApiError, LostRegister> open_register_at_start(
    const std::filesystem::path& data_root);

enum class ArchiveStatus { Synced, Pending };

// What sync_after_write reports; `error` is the synchronisation error (empty when synced).
struct SyncOutcome {
  ArchiveStatus status = ArchiveStatus::Synced;
  std::string error;
};

namespace detail {
struct Memory;
}  // namespace detail

// The archive folder's side of one register connection: what the synchronisation remembers between runs (which
// records changed since it last ran, its watch on the card folder, the identities the manifest records) and the pool
// that closes the files a synchronisation frees. One keeper per connection, created by whoever starts the database
// thread and destroyed after it has been joined; the pool must outlive the keeper. Database thread only, like the
// connection it serves; every call passes that one connection (a reopened connection starts with a new keeper).
class ArchiveKeeper {
 public:
  // `blocking` closes the files a synchronisation frees (fire and forget); closes still queued when it stops happen
  // when it destroys them.
  explicit ArchiveKeeper(BlockingPool& blocking);
  ~ArchiveKeeper();
  ArchiveKeeper(const ArchiveKeeper&) = delete;
  ArchiveKeeper& operator=(const ArchiveKeeper&) = delete;

  // Brings the archive folder in step with the database (cards, index, readme, database copy and its previous
  // copy) and clears the `archive_pending` marker. On failure the marker stays set and the error is returned.
  // Checks every card against its bytes and every card file name against the register: for the start of the
  // database thread and the retry request.
  // REQUIRES: no transaction open on the connection. The first call on a connection adds TEMP objects to it (table
  // vantor_archive_changes and triggers vantor_archive_* on records and photos, which log the ids of changed
  // records); they live only as long as the connection and never reach the database file or its copy.
  Result<void> sync_archive(store::RegistryStore& store);

  // The check at the start of the database thread: the same as sync_archive, except that when the manifest the last
  // completed synchronisation left beside the register speaks for the folder (no marker is set and the register
  // records its token), a card, the index or the database copy whose file identity (inode, size, modification and
  // change times) is still the one the manifest records is not read, and nothing is written when nothing differs.
  // A missing or damaged manifest means sync_archive. REQUIRES: the first synchronisation on this connection.
  Result<void> sync_archive_at_start(store::RegistryStore& store);

  // Brings the archive folder in step after a committed write, as sync_archive does, with the work limited to what
  // changed since the last synchronisation on this connection: the cards of records the register changed and card
  // files someone else changed (noticed by a watch on the card folder), then the index and the database copy. When
  // that cannot be known (no earlier completed synchronisation on this connection, a failed one, a watch that missed
  // events) it checks everything. On failure the line "档案同步失败：" + message is written to standard error and
  // Pending returned: a failed synchronisation never turns the write into an error.
  SyncOutcome sync_after_write(store::RegistryStore& store);

 private:
  std::unique_ptr<detail::Memory> memory_;  // holds the pool
};

}  // namespace vantor::archive
