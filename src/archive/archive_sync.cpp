#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "store/card_states.h"
#include "common/log.h"
#include "http/station.h"
#include "file_util.h"

namespace vantor::archive {
namespace {

namespace fs = std::filesystem;
using store::ArchivePending;
using store::CardState;
using store::RecordView;
using store::RegistryStore;

constexpr std::string_view kReadme =
    "Vantor 本地档案库\r\n"
    "档案卡包含照片，可离线打开。登记数据库.sqlite 为最新备份，previous 为上一次备份。\r\n";
constexpr const char* kReadmeName = "使用说明.txt";
constexpr const char* kIndexName = "记录索引.json";
constexpr const char* kCopyName = "登记数据库.sqlite";
constexpr const char* kPreviousName = "登记数据库.previous.sqlite";
constexpr const char* kPreviousTempName = "登记数据库.previous.tmp";
constexpr const char* kBackupTempName = "登记数据库.tmp.sqlite";

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Everything of a record that its card shows, except the photo bytes (covered by the triggers).
std::string card_fields(const RecordView& record) {
  nlohmann::json f = nlohmann::json::array();
  for (const char* key : {"id", "serialNo", "uasCode", "modelName", "ownerName", "createdAt", "photo1", "photo2"})
    f.push_back(record.value(key, nlohmann::json()));
  return f.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the card of one record unless the file on disk already holds exactly its bytes.
Result<void> sync_card(RegistryStore& store, const fs::path& cards, const std::string& id, const RecordView& record,
                       const std::unordered_map<std::string, CardState>& states) {
  const fs::path path = cards / (id + ".html");
  CardState state{card_fields(record)};
  VANTOR_ASSIGN(auto st, detail::stat_if_exists(path));
  if (auto it = states.find(id); it != states.end() && st && S_ISREG(st->st_mode)) {
    const CardState& old = it->second;
    if (old.fields == state.fields && old.size == st->st_size && old.mtime_ns == mtime_ns(*st) &&
        old.inode == static_cast<std::int64_t>(st->st_ino))
      return {};
  }
  VANTOR_ASSIGN(std::string html, render_record_card(store, record, PhotoMode::Embedded));
  bool same = false;
  if (st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == html.size()) {
    VANTOR_ASSIGN(auto on_disk, detail::read_file_if_exists(path));
    same = on_disk && *on_disk == html;
  }
  if (!same) {
    VANTOR_TRY(write_file_atomically(path, html));
    VANTOR_ASSIGN(st, detail::stat_if_exists(path));
    if (!st) return detail::io_error(path, ENOENT);
  }
  state.size = st->st_size;
  state.mtime_ns = mtime_ns(*st);
  state.inode = static_cast<std::int64_t>(st->st_ino);
  return store::save_card_state(store.db, id, state);
}

// Step 6: card files named by a record id that is no longer in the register.
Result<void> remove_stale_cards(store::Database& db, const fs::path& cards,
                                const std::unordered_set<std::string>& ids) {
  std::error_code ec;
  fs::directory_iterator it(cards, ec);
  if (ec) return detail::io_error(cards, ec);
  std::vector<std::string> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".html";
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kSuffix.size());
    if (store::is_record_id(stem) && !ids.contains(stem)) stale.push_back(stem);
  }
  if (ec) return detail::io_error(cards, ec);
  for (const auto& id : stale) {
    VANTOR_TRY(detail::remove_if_exists(cards / (id + ".html")));
    VANTOR_TRY(store::forget_card_state(db, id));
  }
  if (!stale.empty()) VANTOR_TRY(detail::sync_directory(cards));
  return {};
}

// Copies a file through a fixed buffer; used for the previous copy where hard links are not possible.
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
      if (::fsync(out) != 0) result = detail::io_error(to, errno);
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

// Opens a file that is about to lose its last name, so that dropping its pages and blocks (a noticeable cost for a
// database copy of gigabytes) happens when release_in_background closes it, not inside the rename or unlink.
int hold_open(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

void release_in_background(int fd) {
  if (fd < 0) return;
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

// The previous copy takes the current copy's place without reading it into memory: a hard link (the current copy
// is only ever replaced by rename, never written in place), or a streamed copy where links are not supported.
Result<void> keep_previous_copy(const fs::path& folder) {
  const fs::path current = folder / kCopyName;
  const fs::path temp = folder / kPreviousTempName;
  const fs::path previous = folder / kPreviousName;
  VANTOR_ASSIGN(auto st, detail::stat_if_exists(current));
  if (!st) return {};
  VANTOR_TRY(detail::remove_if_exists(temp));
  if (::link(current.c_str(), temp.c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV && err != EPERM && err != EMLINK && err != ENOTSUP && err != EOPNOTSUPP)
      return detail::io_error(temp, err);
    VANTOR_TRY(copy_file_streamed(current, temp));
  }
  const int old_previous = hold_open(previous);
  auto renamed = detail::rename_durably(temp, previous);
  release_in_background(old_previous);
  return renamed;
}

Result<void> remove_previous_copy(const fs::path& folder) {
  const fs::path previous = folder / kPreviousName;
  const int old_previous = hold_open(previous);
  auto removed = detail::remove_if_exists(previous);
  release_in_background(old_previous);
  VANTOR_TRY(std::move(removed));
  return detail::sync_directory(folder);
}

Result<void> sync_archive_steps(RegistryStore& store) {
  // Step 1: from here on the marker is set, so any failure below leaves the folder marked out of step.
  VANTOR_ASSIGN(const ArchivePending mode, store::read_archive_pending(store.db));
  VANTOR_TRY(store::mark_archive_pending(store.db, mode != ArchivePending::Delete));

  const fs::path folder = archive_folder(store.data_root);
  const fs::path cards = card_folder(store.data_root);
  std::error_code ec;
  fs::create_directories(cards, ec);
  if (ec) return detail::io_error(cards, ec);

  VANTOR_TRY(write_file_atomically(folder / kReadmeName, kReadme));

  VANTOR_ASSIGN(auto records, store::list_all_records(store, ""));
  VANTOR_ASSIGN(auto states, store::load_card_states(store.db));
  std::unordered_set<std::string> ids;
  for (const RecordView& record : records) {
    auto id_it = record.find("id");
    if (id_it == record.end() || !id_it->is_string() || !store::is_record_id(id_it->get_ref<const std::string&>()))
      return ApiError::bad_request("档案 ID 无效");
    const auto& id = id_it->get_ref<const std::string&>();
    ids.insert(id);
    VANTOR_TRY(sync_card(store, cards, id, record, states));
  }
  states.clear();
  VANTOR_TRY(remove_stale_cards(store.db, cards, ids));

  nlohmann::json index = nlohmann::json::array();
  for (const RecordView& record : records) index.push_back(http::public_record(record));
  records.clear();
  VANTOR_TRY(write_file_atomically(folder / kIndexName,
                                   index.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));

  const fs::path backup_temp = folder / kBackupTempName;
  VANTOR_TRY(detail::remove_if_exists(backup_temp));
  VANTOR_TRY(store::backup_database(store.db, backup_temp));
  if (mode != ArchivePending::Delete) {
    VANTOR_TRY(keep_previous_copy(folder));
  } else {
    VANTOR_TRY(remove_previous_copy(folder));
  }
  const int old_copy = hold_open(folder / kCopyName);  // its last name when the previous copy was just removed
  auto renamed = detail::rename_durably(backup_temp, folder / kCopyName);
  release_in_background(old_copy);
  VANTOR_TRY(std::move(renamed));

  return store::clear_archive_pending(store.db);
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

Result<void> sync_archive(RegistryStore& store) {
  try {
    return sync_archive_steps(store);
  } catch (const std::exception& e) {
    return ApiError::internal(e.what());
  }
}

SyncOutcome sync_after_write(RegistryStore& store) {
  auto r = sync_archive(store);
  if (r.ok()) return {};
  log_line("档案同步失败：", r.error().log_text());
  return {ArchiveStatus::Pending, std::move(r).error().message};
}

}  // namespace vantor::archive
