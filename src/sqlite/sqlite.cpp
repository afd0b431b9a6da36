/*
 * Carries out the opening, preparing, binding and column reading over SQLite's C calls. A
 * Statement is prepared on an open Connection, bound, then stepped, and its Row reads through the
 * same handle. Failures come back as result codes or an Error.
 */
#include "sqlite/sqlite.h"

namespace vantor::sqlite {

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // While statements remain unfinalized, close_v2 defers the real close, so a Statement may
  // outlive its Connection.
  if (db_) sqlite3_close_v2(db_);
}

std::variant<Connection, Error> Connection::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before rc is checked: a failed open usually still yields a handle, which holds
  // the message and must be closed.
  Connection db(raw);
  if (rc != SQLITE_OK) return raw ? db.error() : error_of(rc);
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Error error_of(int code) { return {code, sqlite3_errstr(code)}; }

std::string Row::text(int col) const { return std::string(text_view(col)); }

std::string_view Row::text_view(int col) const {
  // Fetched before the length, since converting to text can change the byte count.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
}

std::string Row::blob(int col) const { return std::string(blob_view(col)); }

std::string_view Row::blob_view(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  // A zero-length blob also has a null pointer; only is_null tells it from NULL.
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
}

Statement::Statement(const Connection& db, std::string_view sql) {
  prepare_code_ = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (prepare_code_ != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

int Statement::bind(int index, const Param& p) {
  if (std::holds_alternative<std::nullptr_t>(p)) return sqlite3_bind_null(stmt_, index);
  if (auto* t = std::get_if<std::string_view>(&p))
    return sqlite3_bind_text64(stmt_, index, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
  if (auto* n = std::get_if<std::int64_t>(&p)) return sqlite3_bind_int64(stmt_, index, *n);
  const auto& b = std::get<Blob>(p).bytes;
  return sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_STATIC);
}

}  // namespace vantor::sqlite
