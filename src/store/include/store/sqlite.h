// SQL helpers over the SQLite layer: statements run to completion, rows mapped, transactions and the online backup,
// each failure an ApiError. They work on any connection of the layer (the registry's, the history database's); a
// connection is used by one thread at a time (the registry's by the database thread only).
#pragma once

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

#include "sqlite/sqlite.h"
#include "store/api_error.h"

namespace vantor::store {

using sqlite::Blob;
using sqlite::Connection;
using sqlite::Param;
using sqlite::Row;

// The registry's connection: the SQLite layer's connection, opened into a Result.
class Database : public sqlite::Connection {
 public:
  using Connection::Connection;
  explicit Database(Connection&& c) noexcept : Connection(std::move(c)) {}

  // Opens read-write, creating the file, URI names allowed, without SQLite's connection mutex.
  static Result<Database> open(const std::string& path);
};

// Runs a batch of statements (no parameters allowed anywhere in it).
Result<void> execute_batch(Connection& db, const char* sql);

// Executes one statement to completion. Without params the statement must declare none.
Result<void> execute(Connection& db, std::string_view sql, std::initializer_list<Param> params = {});

// Steps one statement and calls `on_row` for each row, in order.
Result<void> for_each_row(Connection& db, std::string_view sql, std::initializer_list<Param> params,
                          const std::function<void(const Row&)>& on_row);
Result<void> for_each_row(Connection& db, std::string_view sql, const std::vector<Param>& params,
                          const std::function<void(const Row&)>& on_row);

// The first row mapped by `map`, or nullopt when there is no row (kept apart from errors).
template <class F>
auto query_row(Connection& db, std::string_view sql, std::initializer_list<Param> params, F map)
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
auto query_rows(Connection& db, std::string_view sql, const std::vector<Param>& params, F map)
    -> Result<std::vector<decltype(map(std::declval<const Row&>()))>> {
  std::vector<decltype(map(std::declval<const Row&>()))> out;
  auto r = for_each_row(db, sql, params, [&](const Row& row) { out.push_back(map(row)); });
  if (!r.ok()) return std::move(r).error();
  return out;
}

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT". On any error before the commit the transaction is rolled
// back (when the connection is inside one) and the error returned. If COMMIT fails while still inside the
// transaction, it is rolled back and the commit error returned.
Result<void> write_transaction(Connection& db, const std::function<Result<void>()>& body);

// Runs `body` inside "BEGIN" ... "COMMIT", rolled back the same way: every read of `body` sees one moment of the
// database. In WAL mode such a reader never holds up a writer.
Result<void> read_transaction(Connection& db, const std::function<Result<void>()>& body);

// Copies the live database (schema main) into a new file at `target` with SQLite's online backup, 100 pages per
// step, and flushes it to disk. The copy has no journal and is marked as a rollback-journal database (not WAL), so
// that it opens like any plain SQLite file; it is complete only when this returns success.
Result<void> backup_database(Database& source, const std::filesystem::path& target);

// The last SQLite error of `db` as an Internal ApiError carrying its message and extended result code.
ApiError sqlite_error(Connection& db);

}  // namespace vantor::store
