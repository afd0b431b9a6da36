#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "store/sqlite.h"

namespace vantor::store {
namespace {

constexpr int kBackupPagesPerStep = 100;

// Asks the kernel to write a file's dirty pages to disk, repeatedly, from its own thread until stopped, so that the
// disk works while the database thread copies pages. Touches nothing but the descriptor.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) {
    try {
      thread_ = std::thread([this, fd] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
          lock.unlock();
          (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
          lock.lock();
          wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stop_; });
        }
      });
    } catch (const std::system_error&) {
      // Without the helper the final fsync does all the work.
    }
  }
  ~WriteBehind() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

ApiError destination_error(sqlite3* dest) { return ApiError::sqlite(sqlite3_extended_errcode(dest), sqlite3_errmsg(dest)); }

}  // namespace

Result<void> backup_database(Database& source, const std::filesystem::path& target) {
  sqlite3* dest = nullptr;
  const int open_rc = sqlite3_open_v2(target.c_str(), &dest,
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{dest};
  if (open_rc != SQLITE_OK) return dest ? destination_error(dest) : ApiError::sqlite(open_rc, sqlite3_errstr(open_rc));
  // The copy is fsynced below before it replaces the last one; until then a crash leaves only the temporary file,
  // which the next synchronisation deletes. So the destination needs neither a journal nor SQLite's own syncs.
  if (sqlite3_exec(dest, "PRAGMA journal_mode=OFF;PRAGMA synchronous=OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
    return destination_error(dest);
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path_error(target, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{fd};

  int rc = SQLITE_OK;
  int finish_rc = SQLITE_OK;
  {
    WriteBehind write_behind(fd);
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source.get(), "main");
    if (!backup) return destination_error(dest);
    do {
      rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
    } while (rc == SQLITE_OK);
    finish_rc = sqlite3_backup_finish(backup);
  }
  if (rc != SQLITE_DONE) return ApiError::sqlite(rc, sqlite3_errstr(rc));
  if (finish_rc != SQLITE_OK) return destination_error(dest);
  // The pages carry the live register's WAL mark; the copy is a single file with no WAL beside it.
  if (sqlite3_exec(dest, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return destination_error(dest);
  if (sqlite3_close(dest) != SQLITE_OK) return destination_error(dest);
  dest = nullptr;
  if (::fsync(fd) != 0) return path_error(target, errno);
  return {};
}

}  // namespace vantor::store
