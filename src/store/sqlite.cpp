/*
 * Runs SQL text on a SQLite connection and hands failures back as ApiError values instead of
 * throwing. execute and both for_each_row overloads share one prepare, bind and step loop, while
 * execute_batch passes its text straight to sqlite3_exec. The two transaction helpers put a
 * caller's body between BEGIN and COMMIT and roll back when the body returns an error or throws.
 */
#include "store/sqlite.h"

#include <memory>
#include <variant>

namespace vantor::store {
namespace {

template <class Range>
Result<void> run(Connection& db, std::string_view sql, const Range& params,
                 const std::function<void(const Row&)>* on_row) {
  sqlite::Statement stmt(db, sql);
  if (stmt.prepare_code() != SQLITE_OK) return sqlite_error(db);
  if (!stmt) return ApiError::internal("空语句");
  // A numbered parameter that is repeated counts once, so a statement using ?1 twice, ?2 twice and
  // ?3 takes three values.
  if (static_cast<std::size_t>(stmt.parameter_count()) != std::size(params))
    return ApiError::internal("参数个数与语句不符");
  // SQLite numbers bind positions from 1.
  int i = 1;
  for (const Param& p : params)
    if (stmt.bind(i++, p) != SQLITE_OK) return sqlite_error(db);
  for (;;) {
    const int rc = stmt.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return sqlite_error(db);
    if (on_row) (*on_row)(stmt.row());
  }
}

}  // namespace

Result<Database> Database::open(const std::string& path) {
  // NOMUTEX turns off SQLite's per-connection lock, so two threads must not use one connection at
  // the same time.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto opened = sqlite::Connection::open(path, flags);
  if (auto* err = std::get_if<sqlite::Error>(&opened)) return ApiError::sqlite(err->code, std::move(err->message));
  return Database(std::get<sqlite::Connection>(std::move(opened)));
}

ApiError sqlite_error(Connection& db) {
  sqlite::Error e = db.error();
  return ApiError::sqlite(e.code, std::move(e.message));
}

Result<void> execute_batch(Connection& db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free releases the buffer that SQLite allocated for it.
    std::string msg = err ? err : db.last_error();
    sqlite3_free(err);
    return ApiError::sqlite(sqlite3_extended_errcode(db.get()), std::move(msg));
  }
  return {};
}

Result<void> execute(Connection& db, std::string_view sql, std::initializer_list<Param> params) {
  return run(db, sql, params, nullptr);
}

Result<void> for_each_row(Connection& db, std::string_view sql, std::initializer_list<Param> params,
                          const std::function<void(const Row&)>& on_row) {
  return run(db, sql, params, &on_row);
}

Result<void> for_each_row(Connection& db, std::string_view sql, const std::vector<Param>& params,
                          const std::function<void(const Row&)>& on_row) {
  return run(db, sql, params, &on_row);
}

namespace {

Result<void> transaction(Connection& db, std::string_view begin, const std::function<Result<void>()>& body) {
  VANTOR_TRY(execute(db, begin));
  auto rollback_if_open = [&] {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. Its
    // result is dropped so that the caller sees the first error.
    if (db.in_transaction()) (void)execute(db, "ROLLBACK");
  };
  Result<void> r = [&]() -> Result<void> {
    try {
      return body();
    } catch (...) {
      rollback_if_open();
      throw;
    }
  }();
  if (!r.ok()) {
    rollback_if_open();
    return r;
  }
  // A COMMIT refused as busy leaves the transaction open, so it is rolled back here.
  if (auto c = execute(db, "COMMIT"); !c.ok()) {
    rollback_if_open();
    return c;
  }
  return {};
}

}  // namespace

Result<void> write_transaction(Connection& db, const std::function<Result<void>()>& body) {
  // IMMEDIATE takes the write lock before the body runs, so what the body reads cannot be changed
  // by another writer before it writes.
  return transaction(db, "BEGIN IMMEDIATE", body);
}

Result<void> read_transaction(Connection& db, const std::function<Result<void>()>& body) {
  return transaction(db, "BEGIN", body);
}

}  // namespace vantor::store
