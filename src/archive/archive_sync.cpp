#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "common/log.h"
#include "file_util.h"
#include "common/random.h"
#include "index_writer.h"
#include "manifest.h"
#include "platform/folder_watch.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"
#include "store/change_log.h"

namespace vantor::archive {
namespace {

namespace fs = std::filesystem;
using store::ArchivePending;
using store::RecordView;
using store::RegistryStore;

constexpr std::string_view kReadme =
    "Vantor 本地档案库\r\n"
    "档案卡包含照片，可离线打开。登记数据库.sqlite 为最新备份，previous 为上一次备份。\r\n";
constexpr const char* kReadmeName = "使用说明.txt";
constexpr const char* kIndexName = "记录索引.json";
constexpr const char* kIndexTempName = "记录索引.tmp";
constexpr const char* kCopyName = "登记数据库.sqlite";
constexpr const char* kPreviousName = "登记数据库.previous.sqlite";
constexpr const char* kPreviousTempName = "登记数据库.previous.tmp";
constexpr const char* kBackupTempName = "登记数据库.tmp.sqlite";
constexpr std::string_view kCardSuffix = ".html";

// Card files written but not yet renamed into place are bounded, so that a synchronisation of everything holds at
// most this much beside the cards it replaces.
constexpr std::size_t kCardBatchBytes = 64u << 20;
constexpr std::size_t kCardBatchFiles = 128;  // each holds an open descriptor until the batch commits
// The index goes to its file in pieces of about this size.
constexpr std::size_t kIndexChunkBytes = 1u << 20;
// Up to this many changed records, the index is the previous one with their entries replaced; more, and it is
// formatted anew from every row (one query per changed record against one pass over the register).
constexpr std::size_t kMaxSplicedChanges = 256;

}  // namespace

// What a connection remembers between synchronisations (ArchiveKeeper's own).
struct detail::Memory {
  explicit Memory(BlockingPool& closing) : blocking(closing) {}

  BlockingPool& blocking;  // closes the files a synchronisation frees (HeldOpen)
  // The connection logs the ids of changed records (store::track_record_changes).
  bool tracking = false;
  // The last synchronisation on this connection completed: the folder then held exactly what the register gave,
  // and since then every change of the register is in the change log and every change to the card folder made by
  // anyone else is in `watch` or `dirty`.
  bool in_step = false;
  std::optional<platform::FolderWatch> watch;
  std::set<std::string> dirty;  // card ids changed by someone else, noticed but not yet checked
  // Where the entries of the index this connection last wrote lie, while that file is unchanged.
  std::optional<detail::IndexLayout> index;
  // The cards this synchronisation checked, wrote or removed: what it appends to the manifest.
  detail::CardChanges cards;
  // The manifest file as the last synchronisation left it or the start-up check read it; unset when only a
  // synchronisation of every card can write it (afresh).
  std::optional<detail::ManifestLog> manifest;
  // The database copies as the last synchronisation on this connection left them; unset when it left none.
  struct Copies {
    detail::FileIdentity copy, previous;
    // The records that differ between the previous copy and the copy, when known.
    std::optional<std::vector<std::string>> changed;
  };
  std::optional<Copies> copies;
};

namespace {

using detail::Memory;

Result<Memory*> memory_of(RegistryStore& store, Memory& memory) {
  if (!memory.tracking) {
    VANTOR_TRY(store::track_record_changes(store));
    memory.tracking = true;
  }
  return &memory;
}

std::string card_name(std::string_view id) { return std::string(id) + std::string(kCardSuffix); }

// The record id a card file name stands for, or nullopt for files that are not cards of the register.
std::optional<std::string> card_id(std::string_view name) {
  if (name.size() <= kCardSuffix.size() || !name.ends_with(kCardSuffix)) return std::nullopt;
  std::string stem(name.substr(0, name.size() - kCardSuffix.size()));
  if (!store::is_record_id(stem)) return std::nullopt;
  return stem;
}

// True when `path` is a regular file holding exactly `bytes` (reads it only when the size matches). `seen`, when
// given, receives the identity the file had before it was read (unknown when it does not hold `bytes`): any later
// change to it changes that identity.
Result<bool> holds(const fs::path& path, std::string_view bytes, detail::FileIdentity* seen = nullptr) {
  if (seen) *seen = {};
  VANTOR_ASSIGN(auto st, detail::stat_if_exists(path));
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != bytes.size()) return false;
  VANTOR_ASSIGN(auto on_disk, detail::read_file_if_exists(path));
  const bool same = on_disk && *on_disk == bytes;
  if (seen && same) *seen = detail::identity_of(*st);
  return same;
}

// Replacements and removals inside one folder, made durable together. Each new file is written beside its target
// and its write-back started; `commit` waits for the data of every new file, renames them in order and flushes the
// folder once. A crash before the folder flush leaves each target with its old or its new bytes.
class FolderBatch {
 public:
  explicit FolderBatch(fs::path dir) : dir_(std::move(dir)) {}
  FolderBatch(const FolderBatch&) = delete;
  FolderBatch& operator=(const FolderBatch&) = delete;

  // Writes `bytes` to `name` with the extension tmp and queues its rename over `name`.
  Result<void> write(const std::string& name, std::string_view bytes) {
    fs::path target = dir_ / name;
    fs::path temp = target;
    temp.replace_extension(".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return detail::io_error(temp, errno);
    pending_bytes_ += bytes.size();
    queue_rename(std::move(temp), std::move(target), platform::UniqueFd(fd));
    if (int err = detail::write_all(fd, bytes)) return detail::io_error(renames_.back().from, err);
    detail::start_writeback(fd);
    return {};
  }

  // Queues the rename of a file written by the caller: `fd`, when given, is its open descriptor, flushed and closed
  // by commit; without one the file must already be on disk.
  void queue_rename(fs::path from, fs::path to, platform::UniqueFd fd = {}) {
    renames_.push_back(Rename{std::move(from), std::move(to), std::move(fd)});
  }

  Result<void> remove(const std::string& name) {
    const fs::path path = dir_ / name;
    left_[name] = std::nullopt;
    if (::unlink(path.c_str()) == 0) {
      changed_ = true;
    } else if (errno != ENOENT) {
      return detail::io_error(path, errno);
    }
    return {};
  }

  bool full() const { return pending_bytes_ >= kCardBatchBytes || renames_.size() >= kCardBatchFiles; }

  Result<void> commit() {
    for (auto& r : renames_) {
      if (!r.fd) continue;
      // fdatasync also writes the size and block metadata needed to read the data back.
      int err = ::fdatasync(r.fd.get()) != 0 ? errno : 0;
      struct stat st {};
      if (err == 0 && ::fstat(r.fd.get(), &st) != 0) err = errno;
      left_[r.to.filename().string()] = st;
      if (const int closed = r.fd.reset(); closed != 0 && err == 0) err = closed;
      if (err != 0) return detail::io_error(r.from, err);
    }
    for (auto& r : renames_) {
      if (::rename(r.from.c_str(), r.to.c_str()) != 0) return detail::io_error(r.to, errno);
      changed_ = true;
    }
    renames_.clear();
    pending_bytes_ = 0;
    if (changed_) VANTOR_TRY(detail::sync_directory(dir_));
    changed_ = false;
    return {};
  }

  // Whether `name` is still as this batch left it: the very file it renamed there (same inode, size and
  // modification time; a rename keeps all three), or still absent after its removal. Anything else is someone
  // else's doing, even when it raced this batch's own write of the same name.
  bool as_left(const std::string& name) const {
    const auto it = left_.find(name);
    if (it == left_.end()) return false;
    struct stat now {};
    return still_left(name, it->second, now);
  }

  // Calls `f(name, identity)` for each file this batch renamed into place that is still as it left it, with the
  // identity it has now (a rename changes the change time).
  template <class F>
  void for_each_left(F f) const {
    for (const auto& [name, st] : left_) {
      struct stat now {};
      if (st && still_left(name, st, now)) f(name, detail::identity_of(now));
    }
  }

 private:
  bool still_left(const std::string& name, const std::optional<struct stat>& st, struct stat& now) const {
    if (::lstat((dir_ / name).c_str(), &now) != 0) return errno == ENOENT && !st;
    return st && now.st_dev == st->st_dev && now.st_ino == st->st_ino && now.st_size == st->st_size &&
           now.st_mtim.tv_sec == st->st_mtim.tv_sec && now.st_mtim.tv_nsec == st->st_mtim.tv_nsec;
  }

  struct Rename {
    fs::path from, to;
    platform::UniqueFd fd;
  };
  fs::path dir_;
  std::vector<Rename> renames_;
  std::size_t pending_bytes_ = 0;
  bool changed_ = false;
  // What each committed name was left as: the stat of the renamed file, nullopt for a removal.
  std::unordered_map<std::string, std::optional<struct stat>> left_;
};

// Takes what the watch noticed: a card this synchronisation wrote or removed and that is still as it left it is its
// own doing; every other card name is checked by the next synchronisation. Dropped events leave the watch lost,
// which makes the next synchronisation check every card.
void note_changes(Memory& memory, const FolderBatch& cards) {
  if (!memory.watch) return;
  auto changes = memory.watch->take();
  for (const auto& name : changes.names) {
    auto id = card_id(name);
    if (!id || cards.as_left(name)) continue;
    if (auto it = memory.cards.find(*id); it != memory.cards.end()) it->second = detail::FileIdentity{};
    memory.dirty.insert(std::move(*id));
  }
}

// Writes the card of `record` unless the file already holds exactly its bytes. Its identity in `memory` is the one
// it was checked with, or unknown until the batch has renamed the new file into place.
Result<void> put_card(RegistryStore& store, Memory& memory, FolderBatch& cards, const fs::path& card_dir,
                      const RecordView& record, std::string_view id) {
  VANTOR_ASSIGN(std::string html, render_record_card(store, record, PhotoMode::Embedded));
  const std::string name = card_name(id);
  detail::FileIdentity seen;
  VANTOR_ASSIGN(bool same, holds(card_dir / name, html, &seen));
  memory.cards.insert_or_assign(std::string(id), seen);
  if (!same) VANTOR_TRY(cards.write(name, html));
  return {};
}

Result<void> remove_card(Memory& memory, FolderBatch& cards, const std::string& id) {
  memory.cards.insert_or_assign(id, std::nullopt);
  return cards.remove(card_name(id));
}

// Every card of the register checked against its bytes, and every card file named by an id outside the register
// removed (step 6).
Result<void> sync_every_card(RegistryStore& store, Memory& memory, FolderBatch& cards, const fs::path& card_dir) {
  memory.cards.clear();
  std::unordered_set<std::string> ids;
  auto check = [&](const store::RecordRow& row) -> Result<void> {
    if (!store::is_record_id(row.id)) return ApiError::bad_request("档案 ID 无效");
    ids.emplace(row.id);
    VANTOR_TRY(put_card(store, memory, cards, card_dir, store::record_view(row), row.id));
    if (cards.full()) {
      VANTOR_TRY(cards.commit());
      note_changes(memory, cards);
    }
    return {};
  };
  Result<void> failed;
  auto each = [&](const store::RecordRow& row) {
    if (failed.ok()) failed = check(row);
  };
  VANTOR_TRY(store::for_each_record(store, "", each));
  VANTOR_TRY(std::move(failed));

  std::error_code ec;
  fs::directory_iterator it(card_dir, ec);
  if (ec) return detail::io_error(card_dir, ec);
  std::vector<std::string> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto id = card_id(it->path().filename().string());
    if (id && !ids.contains(*id)) stale.push_back(std::move(*id));
  }
  if (ec) return detail::io_error(card_dir, ec);
  for (const auto& id : stale) VANTOR_TRY(remove_card(memory, cards, id));
  return {};
}

// The ids of the records changed since the last completed synchronisation on this connection.
// Only the cards of records in the change log and cards someone else touched: each is rewritten when its bytes
// differ, or removed when its record is gone.
Result<void> sync_changed_cards(RegistryStore& store, Memory& memory, FolderBatch& cards, const fs::path& card_dir,
                                const std::vector<std::string>& logged) {
  std::set<std::string> ids = std::move(memory.dirty);
  memory.dirty.clear();
  ids.insert(logged.begin(), logged.end());
  for (const auto& id : ids) {
    VANTOR_ASSIGN(auto record, store::find_record(store, id));
    if (!record) {
      if (store::is_record_id(id)) VANTOR_TRY(remove_card(memory, cards, id));
      continue;
    }
    if (!store::is_record_id(id)) return ApiError::bad_request("档案 ID 无效");
    VANTOR_TRY(put_card(store, memory, cards, card_dir, *record, id));
    if (cards.full()) VANTOR_TRY(cards.commit());
  }
  return {};
}

struct IndexFile {
  platform::UniqueFd fd;  // open, its write-back started
  detail::IndexLayout layout;
};

// The index streamed from every row.
Result<detail::IndexLayout> format_index(RegistryStore& store, int fd, const fs::path& temp) {
  detail::IndexLayout layout;
  std::string chunk;
  chunk.reserve(kIndexChunkBytes + 4096);
  detail::IndexText index(chunk, &layout);
  Result<void> failed;
  int err = 0;
  auto each = [&](const store::RecordRow& row) {
    if (!failed.ok() || err != 0) return;
    if (!store::is_record_id(row.id)) {
      failed = ApiError::bad_request("档案 ID 无效");
      return;
    }
    index.add(row);
    if (chunk.size() >= kIndexChunkBytes) {
      err = detail::write_all(fd, chunk);
      detail::start_writeback(fd);  // the disk writes while the next rows are formatted
      chunk.clear();
    }
  };
  VANTOR_TRY(store::for_each_record(store, "", each));
  VANTOR_TRY(std::move(failed));
  index.finish();
  if (err == 0) err = detail::write_all(fd, chunk);
  if (err != 0) return detail::io_error(temp, err);
  return layout;
}

// Step 7: the index written into its temporary file: the previous index with the entries of the `changed` records
// replaced when `previous` still describes the file in place, else formatted from every row. Returns the open file,
// which the caller's batch flushes, closes and renames into place.
Result<IndexFile> write_index(RegistryStore& store, const fs::path& folder, std::optional<detail::IndexLayout> previous,
                              const std::vector<std::string>* changed) {
  const fs::path temp = folder / kIndexTempName;
  platform::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return detail::io_error(temp, errno);
  if (previous && changed != nullptr && changed->size() <= kMaxSplicedChanges) {
    const fs::path path = folder / kIndexName;
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (in && ::fstat(in.get(), &st) == 0 && detail::same_index_file(*previous, st) && previous->entries_unread)
      previous = detail::read_index_layout(in.get(), st);
    if (previous && detail::same_index_file(*previous, st)) {
      VANTOR_ASSIGN(auto layout, detail::splice_index(store, in.get(), *previous, *changed, out.get(), temp));
      detail::start_writeback(out.get());
      return IndexFile{std::move(out), std::move(layout)};
    }
  }
  VANTOR_ASSIGN(auto layout, format_index(store, out.get(), temp));
  detail::start_writeback(out.get());
  return IndexFile{std::move(out), std::move(layout)};
}

// Holds open a file that is about to lose its last name, so that dropping its pages and blocks (a noticeable cost
// for a database copy of gigabytes, and a discard request per extent on some disks) happens on the blocking pool
// when the hold ends, not inside the rename or unlink. A close still queued when the pool stops happens when the pool
// destroys the job; one that cannot be queued happens here.
class HeldOpen {
 public:
  HeldOpen(const fs::path& path, BlockingPool& closing)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)), closing_(closing) {}
  ~HeldOpen() {
    if (!fd_) return;
    try {
      boost::asio::post(closing_, [fd = std::move(fd_)] {});
    } catch (const std::exception&) {
    }
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

 private:
  platform::UniqueFd fd_;
  BlockingPool& closing_;
};

// Copies a file through a fixed buffer and flushes it; used for the previous copy where hard links are not possible.
Result<void> copy_file_streamed(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return detail::io_error(from, errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return detail::io_error(to, err);
  }
  std::string buf(1 << 20, '\0');
  Result<void> result;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = detail::io_error(from, errno);
      break;
    }
    if (n == 0) {
      if (::fdatasync(out) != 0) result = detail::io_error(to, errno);
      break;
    }
    if (int err = detail::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      result = detail::io_error(to, err);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && result.ok()) result = detail::io_error(to, errno);
  return result;
}

// Step 8.3 (retain): the current copy's bytes get a second name, "登记数据库.previous.tmp", which the batch renames over
// the previous copy. A hard link, since the current copy is only ever replaced by rename, never written in place;
// a streamed copy where links are not supported.
Result<void> link_previous_copy(const fs::path& folder, FolderBatch& batch) {
  const fs::path current = folder / kCopyName;
  const fs::path temp = folder / kPreviousTempName;
  VANTOR_ASSIGN(auto st, detail::stat_if_exists(current));
  if (!st) return {};
  VANTOR_TRY(detail::remove_if_exists(temp));
  if (::link(current.c_str(), temp.c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EOPNOTSUPP)
      return detail::io_error(temp, err);
    VANTOR_TRY(copy_file_streamed(current, temp));
  }
  batch.queue_rename(temp, folder / kPreviousName);
  return {};
}

// Step 8.1: the register copied into "登记数据库.tmp.sqlite". When the copy and the previous copy are as this connection
// left them, the records changed between the two are known and `logged` (the change log, read in full) gives those
// since, the previous copy (the register two synchronisations ago) is moved there and brought up to date with both
// sets of changes; otherwise, or when that fails, a full backup. Returns whether the copy in place is the one this
// connection made last.
Result<bool> copy_register(RegistryStore& store, const fs::path& folder, const std::optional<Memory::Copies>& last,
                           const std::vector<std::string>* logged) {
  const fs::path temp = folder / kBackupTempName;
  const fs::path previous = folder / kPreviousName;
  VANTOR_TRY(detail::remove_if_exists(temp));
  const bool copy_ours = last && last->copy.known() && detail::identity_at(folder / kCopyName) == last->copy;
  if (copy_ours && logged && last->changed && last->previous.known() &&
      detail::identity_at(previous) == last->previous) {
    // Until the batch renames the result into place, a crash leaves the copy as it is, no previous copy, and this
    // file, which the next synchronisation deletes.
    if (::rename(previous.c_str(), temp.c_str()) != 0) return detail::io_error(previous, errno);
    std::vector<std::string> changed = *last->changed;
    changed.insert(changed.end(), logged->begin(), logged->end());
    auto updated = store::update_database_copy(store, temp, changed);
    if (updated.ok() && *updated) return true;
    if (!updated.ok()) log_line("数据库副本未能增量更新，改为完整复制：", updated.error().log_text());
    VANTOR_TRY(detail::remove_if_exists(temp));
  }
  VANTOR_TRY(store::backup_database(store.db, temp));
  return copy_ours;
}

// What a synchronisation looks at. Only the start-up check, which knows from the manifest that the register is as
// the last synchronisation left it, narrows the index and the copy.
struct Scope {
  bool every_card = true;  // false: the cards of logged records and those the watch noticed (Memory::dirty)
  bool index = true;       // false: the index file is the one the manifest describes
  bool copy = true;        // false: the same for the database copy, and no stale backup lies beside it
};

// Records what the folder now holds in the manifest, and its token with clearing the marker. `every_card`: this
// synchronisation checked every card, so the manifest is written afresh. A manifest that cannot be written is not a
// failure of the synchronisation: no token is recorded, so the next start checks everything.
Result<void> complete(RegistryStore& store, Memory& memory, const fs::path& folder, bool every_card) {
  detail::ManifestSync sync;
  std::uint64_t random[2];
  fill_random(random, sizeof random);
  char token[33];
  std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(random[0]),
                static_cast<unsigned long long>(random[1]));
  sync.token = token;
  VANTOR_ASSIGN(sync.schema, store::schema_version(store.db));
  sync.index = detail::identity_at(folder / kIndexName);
  sync.copy = detail::identity_at(folder / kCopyName);
  // Cards someone else changed and no synchronisation has checked yet are read by the next start.
  for (const auto& id : memory.dirty) memory.cards.insert_or_assign(id, detail::FileIdentity{});
  auto log = detail::record_sync(detail::manifest_path(store.data_root), memory.manifest, memory.cards, every_card,
                                 sync);
  memory.cards = {};
  memory.manifest.reset();
  if (log.ok()) {
    memory.manifest = *log;
  } else {
    log_line("档案清单未保存：", log.error().log_text());
    sync.token.clear();
  }
  return store::clear_archive_pending(store.db, sync.token);
}

Result<void> sync_archive_steps(RegistryStore& store, Memory& kept, Scope scope) {
  // Step 1: from here on the marker is set, so any failure below leaves the folder marked out of step. A marker
  // already set holds the value marking would store (retain stays retain, delete stays delete), so only a missing
  // one is written: a write has set it in its own transaction, and a commit more would only cost disk flushes.
  VANTOR_ASSIGN(const ArchivePending mode, store::read_archive_pending(store.db));
  if (mode == ArchivePending::None) VANTOR_TRY(store::mark_archive_pending(store.db, true));
  VANTOR_ASSIGN(Memory * memory, memory_of(store, kept));
  bool everything = scope.every_card || !memory->in_step;
  memory->in_step = false;
  memory->cards.clear();
  std::optional<detail::IndexLayout> previous_index = std::exchange(memory->index, std::nullopt);

  const fs::path folder = archive_folder(store.data_root);
  const fs::path card_dir = card_folder(store.data_root);
  std::error_code ec;
  fs::create_directories(card_dir, ec);
  if (ec) return detail::io_error(card_dir, ec);

  if (!everything) {
    // The watch must still be on this very folder and have missed nothing; otherwise check everything.
    if (!memory->watch || !memory->watch->watches(card_dir)) {
      everything = true;
    } else {
      auto changes = memory->watch->take();
      everything = changes.incomplete;
      for (const auto& name : changes.names)
        if (auto id = card_id(name)) memory->dirty.insert(std::move(*id));
    }
  }
  if (everything) {
    memory->watch = platform::FolderWatch::open(card_dir);
    memory->dirty.clear();
    scope.index = scope.copy = true;
  }

  FolderBatch archive(folder);
  // Step 3, written only when its bytes differ.
  VANTOR_ASSIGN(bool readme_ok, holds(folder / kReadmeName, kReadme));
  if (!readme_ok) VANTOR_TRY(archive.write(kReadmeName, kReadme));

  // Steps 4-6.
  FolderBatch cards(card_dir);
  std::vector<std::string> logged;
  if (everything) {
    VANTOR_TRY(sync_every_card(store, *memory, cards, card_dir));
  } else {
    VANTOR_ASSIGN(logged, store::records_changed_since_sync(store));
    VANTOR_TRY(sync_changed_cards(store, *memory, cards, card_dir, logged));
  }

  // Step 7.
  std::optional<IndexFile> index;
  if (scope.index) {
    VANTOR_ASSIGN(index, write_index(store, folder, std::move(previous_index), everything ? nullptr : &logged));
    archive.queue_rename(folder / kIndexTempName, folder / kIndexName, std::move(index->fd));
  }

  // Step 8.
  const fs::path backup_temp = folder / kBackupTempName;
  const std::optional<Memory::Copies> last_copies = std::exchange(memory->copies, std::nullopt);
  bool copy_ours = false;
  if (scope.copy) {
    VANTOR_ASSIGN(copy_ours, copy_register(store, folder, last_copies, everything ? nullptr : &logged));
  }
  // The cards go into place once their data is on disk, which the copy's time has mostly covered.
  VANTOR_TRY(cards.commit());
  {
    // The files whose last name the commit takes: the previous copy (replaced or removed), the current copy once
    // the previous one is gone, and the index.
    std::optional<HeldOpen> old_previous, old_copy, old_index;
    if (scope.copy) {
      old_previous.emplace(folder / kPreviousName, memory->blocking);
      if (mode != ArchivePending::Delete) {
        VANTOR_TRY(link_previous_copy(folder, archive));
      } else {
        VANTOR_TRY(archive.remove(kPreviousName));
      }
      archive.queue_rename(backup_temp, folder / kCopyName);
      old_copy.emplace(folder / kCopyName, memory->blocking);
    }
    if (scope.index) old_index.emplace(folder / kIndexName, memory->blocking);
    VANTOR_TRY(archive.commit());
  }
  if (scope.copy) {
    // The copy just replaced is the previous one now; what differs between the two is known when it was this
    // connection's and the change log covers the time since.
    memory->copies = Memory::Copies{detail::identity_at(folder / kCopyName),
                                    detail::identity_at(folder / kPreviousName), std::nullopt};
    if (copy_ours && !everything) memory->copies->changed = std::move(logged);
  }
  VANTOR_ASSIGN(auto index_stat, detail::stat_if_exists(folder / kIndexName));
  if (index && index_stat) index->layout.file = *index_stat;
  cards.for_each_left([&](const std::string& name, const detail::FileIdentity& now) {
    if (auto id = card_id(name)) {
      if (auto it = memory->cards.find(*id); it != memory->cards.end()) it->second = now;
    }
  });
  note_changes(*memory, cards);

  // Step 9. The change log is emptied first: should clearing the marker fail, this connection checks everything
  // next time anyway.
  VANTOR_TRY(store::clear_record_changes(store));
  VANTOR_TRY(complete(store, *memory, folder, everything));
  memory->in_step = memory->watch.has_value();
  if (index && index_stat) memory->index = std::move(index->layout);
  return {};
}

Result<void> run_sync(RegistryStore& store, Memory& kept, Scope scope) {
  Result<void> result;
  try {
    result = sync_archive_steps(store, kept, scope);
  } catch (const std::exception& e) {
    result = ApiError::internal(e.what());
  }
  // The rows, cards and index pieces of a large register are gone by now; hand their memory back.
  platform::release_free_memory();
  return result;
}

// The start-up check from the manifest, when the register is exactly as the synchronisation that wrote it left it
// (no marker, the same token): only files whose identity differs from the manifest's are read, card names outside
// it are removed, and nothing is written when nothing differs. False when the manifest cannot speak for the folder.
Result<bool> sync_from_manifest(RegistryStore& store, Memory& kept) {
  VANTOR_ASSIGN(const ArchivePending mode, store::read_archive_pending(store.db));
  VANTOR_ASSIGN(const std::string token, store::read_archive_manifest_token(store.db));
  if (mode != ArchivePending::None || token.empty()) return false;
  // Mapped rather than read: the log of a hundred thousand cards is parsed once, in place.
  platform::UniqueFd file(::open(detail::manifest_path(store.data_root).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0) return false;
  std::optional<detail::MappedFile> text(std::in_place, file.get(), static_cast<std::size_t>(opened.st_size));
  file.reset();  // the mapping stays
  if (!text->ok()) return false;
  auto manifest = detail::parse_manifest(text->text());  // views into `text`
  if (!manifest || manifest->sync.token != token) return false;
  VANTOR_ASSIGN(const std::int64_t schema, store::schema_version(store.db));

  const fs::path folder = archive_folder(store.data_root);
  const fs::path card_dir = card_folder(store.data_root);
  VANTOR_ASSIGN(Memory * memory, memory_of(store, kept));
  // Opened before the cards are looked at, so that a change made during the check reaches the next synchronisation.
  memory->watch = platform::FolderWatch::open(card_dir);
  memory->dirty.clear();
  memory->index.reset();
  memory->cards.clear();
  // By name inside the open folder: a hundred thousand cards are looked at here.
  platform::UniqueFd dir(::open(card_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  std::string name;
  std::size_t present = 0;
  for (const auto& card : manifest->cards) {
    name.assign(card.id).append(kCardSuffix);
    struct stat st {};
    const bool found = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    present += found;
    if (!found || !card.file.known() || detail::identity_of(st) != card.file) memory->dirty.emplace(card.id);
  }
  // Card names outside the manifest: there are none when the folder holds as many card names as the manifest's
  // cards that were found; otherwise a second pass finds them. The listing takes the descriptor and closes it.
  DIR* listing = ::fdopendir(dir.release());
  if (listing == nullptr) return false;
  const auto card_stem = [](std::string_view name) -> std::optional<std::string_view> {
    if (!name.ends_with(kCardSuffix)) return std::nullopt;
    name.remove_suffix(kCardSuffix.size());
    return store::is_record_id(name) ? std::optional(name) : std::nullopt;
  };
  std::size_t listed = 0;
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing)) listed += card_stem(entry->d_name).has_value();
  if (errno == 0 && listed != present) {
    ::rewinddir(listing);
    while (const struct dirent* entry = ::readdir(listing)) {
      const auto id = card_stem(entry->d_name);
      if (id && !manifest->contains(*id)) memory->dirty.emplace(*id);
    }
  }
  const bool read_whole = errno == 0;
  ::closedir(listing);
  if (!read_whole) return false;
  VANTOR_ASSIGN(const auto index_stat, detail::stat_if_exists(folder / kIndexName));
  const detail::FileIdentity index = index_stat ? detail::identity_of(*index_stat) : detail::FileIdentity{};
  std::error_code ec;
  Scope scope{.every_card = false,
              .index = index != manifest->sync.index || !index.known(),
              .copy = schema != manifest->sync.schema ||
                      detail::identity_at(folder / kCopyName) != manifest->sync.copy || !manifest->sync.copy.known() ||
                      fs::exists(fs::symlink_status(folder / kBackupTempName, ec))};
  VANTOR_ASSIGN(bool readme_ok, holds(folder / kReadmeName, kReadme));
  memory->manifest = detail::ManifestLog{detail::identity_of(opened), manifest->checksum, manifest->compacted_size};
  manifest.reset();
  text.reset();
  memory->in_step = memory->watch.has_value();
  if (!memory->in_step) return false;
  // The index the manifest vouches for: the first write splices it after reading its entries back.
  const auto vouched_index = [&] {
    detail::IndexLayout layout;
    layout.file = *index_stat;
    layout.entries_unread = true;
    return layout;
  };
  if (memory->dirty.empty() && !scope.index && !scope.copy && readme_ok) {
    memory->index = vouched_index();
    return true;
  }
  VANTOR_TRY(run_sync(store, kept, scope));
  if (!scope.index && !memory->index) memory->index = vouched_index();
  return true;
}

}  // namespace

fs::path archive_folder(const fs::path& data_root) { return data_root / "档案库"; }
fs::path card_folder(const fs::path& data_root) { return archive_folder(data_root) / "档案卡"; }

std::vector<fs::path> database_copies(const fs::path& data_root) {
  return {archive_folder(data_root) / kCopyName, archive_folder(data_root) / kPreviousName};
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes) {
  if (auto failure = platform::write_file_atomically(target, bytes)) return detail::io_error(failure->path, failure->err);
  return {};
}

ArchiveKeeper::ArchiveKeeper(BlockingPool& blocking) : memory_(std::make_unique<Memory>(blocking)) {}

ArchiveKeeper::~ArchiveKeeper() = default;

Result<void> ArchiveKeeper::sync_archive(RegistryStore& store) { return run_sync(store, *memory_, Scope{}); }

Result<void> ArchiveKeeper::sync_archive_at_start(RegistryStore& store) {
  Result<bool> from_manifest(false);
  try {
    from_manifest = sync_from_manifest(store, *memory_);
  } catch (const std::exception& e) {
    from_manifest = ApiError::internal(e.what());
  }
  if (from_manifest.ok() && *from_manifest) return {};
  memory_->in_step = false;
  return sync_archive(store);
}

SyncOutcome ArchiveKeeper::sync_after_write(RegistryStore& store) {
  auto r = run_sync(store, *memory_, Scope{.every_card = false});
  if (r.ok()) return {};
  log_line("档案同步失败：", r.error().log_text());
  return {ArchiveStatus::Pending, std::move(r).error().message};
}

}  // namespace vantor::archive
