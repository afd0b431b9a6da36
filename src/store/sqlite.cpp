#include "store/sqlite.h"

#include <memory>

namespace vantor::store {
namespace {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Result<Stmt> prepare(Database& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return sqlite_error(db);
  return Stmt(raw);
}

template <class Range>
Result<void> bind_all(Database& db, sqlite3_stmt* s, const Range& params) {
  if (static_cast<std::size_t>(sqlite3_bind_parameter_count(s)) != std::size(params))
    return ApiError::internal("参数个数与语句不符");
  int i = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(s, i);
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else {
      const auto& b = std::get<Blob>(p).bytes;
      rc = sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return sqlite_error(db);
    ++i;
  }
  return {};
}

template <class Range>
Result<void> run(Database& db, std::string_view sql, const Range& params,
                 const std::function<void(const Row&)>* on_row) {
  VANTOR_ASSIGN(Stmt stmt, prepare(db, sql));
  if (!stmt) return ApiError::internal("空语句");
  VANTOR_TRY(bind_all(db, stmt.get(), params));
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return sqlite_error(db);
    if (on_row) (*on_row)(Row(stmt.get()));
  }
}

}  // namespace

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return ApiError::sqlite(rc, sqlite3_errstr(rc));
    return sqlite_error(db);
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

std::string Row::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}

std::string_view Row::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
}

std::string Row::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
}

ApiError sqlite_error(Database& db) { return ApiError::sqlite(sqlite3_extended_errcode(db.get()), db.last_error()); }

Result<void> execute_batch(Database& db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : db.last_error();
    sqlite3_free(err);
    return ApiError::sqlite(sqlite3_extended_errcode(db.get()), std::move(msg));
  }
  return {};
}

Result<void> execute(Database& db, std::string_view sql, std::initializer_list<Param> params) {
  return run(db, sql, params, nullptr);
}

Result<void> for_each_row(Database& db, std::string_view sql, std::initializer_list<Param> params,
                          const std::function<void(const Row&)>& on_row) {
  return run(db, sql, params, &on_row);
}

Result<void> for_each_row(Database& db, std::string_view sql, const std::vector<Param>& params,
                          const std::function<void(const Row&)>& on_row) {
  return run(db, sql, params, &on_row);
}

namespace {

Result<void> transaction(Database& db, std::string_view begin, const std::function<Result<void>()>& body) {
  VANTOR_TRY(execute(db, begin));
  auto rollback_if_open = [&] {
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
  if (auto c = execute(db, "COMMIT"); !c.ok()) {
    rollback_if_open();
    return c;
  }
  return {};
}

}  // namespace

Result<void> write_transaction(Database& db, const std::function<Result<void>()>& body) {
  return transaction(db, "BEGIN IMMEDIATE", body);
}

Result<void> read_transaction(Database& db, const std::function<Result<void>()>& body) {
  return transaction(db, "BEGIN", body);
}

}  // namespace vantor::store
