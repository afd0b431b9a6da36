// The station's one RAII layer over the SQLite C API: an owned connection, an owned prepared statement, binding,
// stepping, reading columns and the error text. It holds no SQL of its own; the store and the readers of other
// databases build on it. Each object is used on one thread at a time; Connection::interrupt is the one call that is
// safe from any thread. Never hands out a raw handle's ownership: sqlite3_open and sqlite3_finalize are called here
// only.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantor::sqlite {

// What SQLite reported: its extended result code (the low byte is the primary code) and its message.
struct Error {
  int code = 0;
  std::string message;
};

// One owned connection, closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with SQLITE_OPEN_* `flags`, extended result codes on.
  static std::variant<Connection, Error> open(const std::string& path, int flags);

  sqlite3* get() const { return db_; }
  std::string last_error() const { return sqlite3_errmsg(db_); }
  // The last error of this connection.
  Error error() const { return {sqlite3_extended_errcode(db_), last_error()}; }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Makes the statement running on this connection fail soon with SQLITE_INTERRUPT. Any thread, while the
  // connection lives.
  void interrupt() const { sqlite3_interrupt(db_); }
  // The rowid of the last row this connection inserted.
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // The file of the main database; empty for an in-memory or temporary one.
  std::string filename() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name ? name : "";
  }

 private:
  sqlite3* db_ = nullptr;
};

// The error text of a result code that no connection carries (an open that failed before one existed).
Error error_of(int code);

struct Blob {
  std::span<const std::byte> bytes;
  explicit Blob(std::span<const std::byte> b) : bytes(b) {}
  explicit Blob(std::string_view s) : bytes(reinterpret_cast<const std::byte*>(s.data()), s.size()) {}
};

// A positional parameter: null (absent optional text), text, integer or blob. Text and blobs are bound without a
// copy: they must outlive the statement's step.
using Param = std::variant<std::nullptr_t, std::string_view, std::int64_t, Blob>;

// A read-only view of the current row of a stepping statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  std::string text(int col) const;
  // The column's text without a copy; valid until the statement steps again or ends.
  std::string_view text_view(int col) const;
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  std::string blob(int col) const;
  // The column's bytes without a copy; valid until the statement steps again or ends.
  std::string_view blob_view(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_;
};

// One owned prepared statement, finalized on destruction.
class Statement {
 public:
  // Prepares the first statement of `sql`. A failure (see prepare_code) or a text without a statement leaves it
  // empty.
  Statement(const Connection& db, std::string_view sql);
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), prepare_code_(o.prepare_code_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  explicit operator bool() const { return stmt_ != nullptr; }
  int prepare_code() const { return prepare_code_; }
  sqlite3_stmt* get() const { return stmt_; }
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Binds `p` to parameter `index` (from 1). Returns SQLite's result code.
  int bind(int index, const Param& p);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  Row row() const { return Row(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int prepare_code_ = SQLITE_OK;
};

}  // namespace vantor::sqlite
