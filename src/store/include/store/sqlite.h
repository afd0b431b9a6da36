// A small RAII layer over the SQLite C API. Used only on the database thread.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/api_error.h"

namespace vantor::store {

struct Blob {
  std::span<const std::byte> bytes;
  explicit Blob(std::span<const std::byte> b) : bytes(b) {}
  explicit Blob(std::string_view s) : bytes(reinterpret_cast<const std::byte*>(s.data()), s.size()) {}
};

// A positional parameter: null (absent optional text), text, integer or blob.
using Param = std::variant<std::nullptr_t, std::string_view, std::int64_t, Blob>;

// One owned connection.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* db) : db_(db) {}
  Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens read-write, creating the file, URI names allowed, without SQLite's connection mutex.
  static Result<Database> open(const std::string& path);

  sqlite3* get() const { return db_; }
  std::string last_error() const { return sqlite3_errmsg(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  sqlite3* db_ = nullptr;
};

// A read-only view of the current row of a stepping statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  std::string text(int col) const;
  // The column's text without a copy; valid until the statement steps again or ends.
  std::string_view text_view(int col) const;
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  std::string blob(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_;
};

// Runs a batch of statements (no parameters allowed anywhere in it).
Result<void> execute_batch(Database& db, const char* sql);

// Executes one statement to completion. Without params the statement must declare none.
Result<void> execute(Database& db, std::string_view sql, std::initializer_list<Param> params = {});

// Steps one statement and calls `on_row` for each row, in order.
Result<void> for_each_row(Database& db, std::string_view sql, std::initializer_list<Param> params,
                          const std::function<void(const Row&)>& on_row);
Result<void> for_each_row(Database& db, std::string_view sql, const std::vector<Param>& params,
                          const std::function<void(const Row&)>& on_row);

// The first row mapped by `map`, or nullopt when there is no row (kept apart from errors).
template <class F>
auto query_row(Database& db, std::string_view sql, std::initializer_list<Param> params, F map)
    -> Result<std::optional<decltype(map(std::declval<const Row&>()))>> {
  using T = decltype(map(std::declval<const Row&>()));
  std::optional<T> out;
  auto r = for_each_row(db, sql, params, [&](const Row& row) {
    if (!out) out.emplace(map(row));
  });
  if (!r.ok()) return std::move(r).error();
  return out;
}

// Every row mapped by `map`, in order.
template <class F>
auto query_rows(Database& db, std::string_view sql, const std::vector<Param>& params, F map)
    -> Result<std::vector<decltype(map(std::declval<const Row&>()))>> {
  std::vector<decltype(map(std::declval<const Row&>()))> out;
  auto r = for_each_row(db, sql, params, [&](const Row& row) { out.push_back(map(row)); });
  if (!r.ok()) return std::move(r).error();
  return out;
}

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT". On any error before the commit the transaction is rolled
// back (when the connection is inside one) and the error returned. If COMMIT fails while still inside the
// transaction, it is rolled back and the commit error returned.
Result<void> write_transaction(Database& db, const std::function<Result<void>()>& body);

// Runs `body` inside "BEGIN" ... "COMMIT", rolled back the same way: every read of `body` sees one moment of the
// database. In WAL mode such a reader never holds up a writer.
Result<void> read_transaction(Database& db, const std::function<Result<void>()>& body);

// Copies the live database (schema main) into a new file at `target` with SQLite's online backup, 100 pages per
// step, and flushes it to disk. The copy has no journal and is marked as a rollback-journal database (not WAL), so
// that it opens like any plain SQLite file; it is complete only when this returns success.
Result<void> backup_database(Database& source, const std::filesystem::path& target);

// The last SQLite error of `db` as an Internal ApiError carrying its message and extended result code.
ApiError sqlite_error(Database& db);

}  // namespace vantor::store
