#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "store/change_log.h"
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

// The schema name the copy being updated is attached under, on the register's connection.
constexpr std::string_view kStaging = "vantor_staging";

// The tables whose rows belong to one record, parents first, with the column that names the record.
struct RecordTable {
  const char* name;
  const char* key;
};
constexpr RecordTable kRecordTables[] = {{"records", "id"}, {"photos", "record_id"}};

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out.append(c == '"' ? 2 : 1, c);
  return out + "\"";
}

struct TableOfCopy {
  std::string name;
  bool without_rowid = false;
};

// Every table of the register that holds rows of its own: not the schema table, not virtual tables and not their
// shadow tables (those follow their virtual table through the copy's triggers).
Result<std::vector<TableOfCopy>> tables_of_register(Database& db) {
  return query_rows(db,
                    "SELECT name,wr FROM pragma_table_list WHERE schema='main' AND type='table' AND name NOT IN "
                    "('sqlite_schema','sqlite_master','sqlite_temp_schema','sqlite_temp_master') ORDER BY name",
                    {}, [](const Row& r) { return TableOfCopy{r.text(0), r.integer(1) != 0}; });
}

// The columns an INSERT ... SELECT copies `table` with: every stored column, led by the rowid when the table has
// one and no column is its alias, so that the copy's rows keep the register's rowids (the search index is keyed by
// them).
Result<std::string> copied_columns(Database& db, const TableOfCopy& table) {
  std::string columns;
  int keys = 0;
  bool integer_key = false;
  VANTOR_TRY(for_each_row(db, "SELECT name,upper(type),pk,hidden FROM pragma_table_xinfo(?1,'main')", {table.name},
                          [&](const Row& r) {
                            if (r.integer(2) > 0) {
                              ++keys;
                              integer_key = r.text(1) == "INTEGER";
                            }
                            if (r.integer(3) != 0) return;  // hidden or generated: not stored by an INSERT
                            if (!columns.empty()) columns += ',';
                            columns += quoted_name(r.text(0));
                          }));
  if (columns.empty()) return ApiError::internal("表 " + table.name + " 没有可复制的列");
  if (!table.without_rowid && !(keys == 1 && integer_key)) columns.insert(0, "rowid,");
  return columns;
}

Result<std::int64_t> pragma_integer(Database& db, std::string_view schema, std::string_view pragma) {
  const std::string sql = "PRAGMA " + std::string(schema) + "." + std::string(pragma);
  VANTOR_ASSIGN(auto value, query_row(db, sql, {}, [](const Row& r) { return r.integer(0); }));
  if (!value) return ApiError::internal(sql + " 无结果");
  return *value;
}

// Whether the attached copy has exactly the register's schema: the same schema entries and the same user and
// application versions. (Not the same schema cookie: a backup sets the copy's own.) Any failure to read the copy
// counts as no.
bool has_register_schema(Database& db) {
  constexpr std::string_view kDifferences =
      "SELECT count(*) FROM (SELECT * FROM (SELECT type,name,tbl_name,sql FROM main.sqlite_schema EXCEPT "
      "SELECT type,name,tbl_name,sql FROM vantor_staging.sqlite_schema) UNION ALL SELECT * FROM (SELECT type,name,"
      "tbl_name,sql FROM vantor_staging.sqlite_schema EXCEPT SELECT type,name,tbl_name,sql FROM main.sqlite_schema))";
  auto differences = query_row(db, kDifferences, {}, [](const Row& r) { return r.integer(0); });
  if (!differences.ok() || differences->value_or(1) != 0) return false;
  for (std::string_view pragma : {"user_version", "application_id"}) {
    auto ours = pragma_integer(db, "main", pragma);
    auto theirs = pragma_integer(db, kStaging, pragma);
    if (!ours.ok() || !theirs.ok() || *ours != *theirs) return false;
  }
  return true;
}

const RecordTable* record_table(std::string_view name) {
  for (const auto& t : kRecordTables)
    if (name == t.name) return &t;
  return nullptr;
}

// In the caller's transaction: the rows of the records named in `ids` (a JSON array) replaced by the register's,
// every other table replaced whole.
Result<void> apply_to_copy(Database& db, const std::vector<TableOfCopy>& tables, const std::string& ids) {
  const std::string copy = std::string(kStaging) + ".";
  auto of_records = [](const RecordTable& t) {
    return std::string(" WHERE ") + t.key + " IN (SELECT value FROM json_each(?1))";
  };
  for (auto t = std::rbegin(kRecordTables); t != std::rend(kRecordTables); ++t)
    VANTOR_TRY(execute(db, "DELETE FROM " + copy + t->name + of_records(*t), {ids}));
  for (const auto& table : tables)
    if (!record_table(table.name)) VANTOR_TRY(execute(db, "DELETE FROM " + copy + quoted_name(table.name)));

  auto copy_rows = [&](const TableOfCopy& table, const RecordTable* keyed) -> Result<void> {
    VANTOR_ASSIGN(const std::string columns, copied_columns(db, table));
    std::string sql = "INSERT INTO " + copy + quoted_name(table.name) + "(" + columns + ") SELECT " + columns +
                      " FROM main." + quoted_name(table.name);
    if (!keyed) return execute(db, sql);
    return execute(db, sql + of_records(*keyed), {ids});
  };
  // Parents first, so that the photos find their records.
  for (const auto& t : kRecordTables) VANTOR_TRY(copy_rows(TableOfCopy{t.name}, &t));
  for (const auto& table : tables)
    if (!record_table(table.name)) VANTOR_TRY(copy_rows(table, nullptr));
  return {};
}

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

Result<bool> update_database_copy(RegistryStore& store, const std::filesystem::path& staging,
                                  const std::vector<std::string>& changed) {
  Database& db = store.db;
  if (db.in_transaction()) return ApiError::internal("更新数据库副本时不能处于事务中");
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  VANTOR_ASSIGN(const auto tables, tables_of_register(db));
  const std::string ids = nlohmann::json(changed).dump();

  VANTOR_TRY(execute(db, "ATTACH DATABASE ?1 AS vantor_staging", {std::string_view(staging.native())}));
  struct Detach {
    Database& db;
    ~Detach() { (void)execute(db, "DETACH DATABASE vantor_staging"); }
  } detach{db};
  // The file is renamed into place only after the flush below, and discarded when this fails half-way, so it needs
  // no journal on disk and no syncs of SQLite's own; the journal in memory still undoes a failed transaction. The
  // rows replaced are overwritten with zeros, so that the copy holds no more of a deleted record than a backup does.
  if (!execute_batch(db,
                     "PRAGMA vantor_staging.journal_mode=MEMORY;PRAGMA vantor_staging.synchronous=OFF;"
                     "PRAGMA vantor_staging.secure_delete=ON")
           .ok() ||
      !has_register_schema(db))
    return false;
  VANTOR_TRY(write_transaction(db, [&] { return apply_to_copy(db, tables, ids); }));
  VANTOR_TRY(execute(db, "DETACH DATABASE vantor_staging"));

  const int fd = ::open(staging.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path_error(staging, errno);
  const int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return path_error(staging, err);
  return true;
}

}  // namespace vantor::store
