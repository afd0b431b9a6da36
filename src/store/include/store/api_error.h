// The error value of every registry, archive and export operation, and the result type that carries it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantor::store {

struct ApiError {
  enum class Kind { BadRequest, NotFound, Internal };
  Kind kind;
  std::string message;  // shown to the user for BadRequest/NotFound; logged (never shown) for Internal
  // SQLite's extended result code when SQLite reported the failure, else 0; its low byte is the primary code, so a
  // caller can tell busy (5) from disk full (13) from corrupt (11).
  int sqlite_code = 0;

  static ApiError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static ApiError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ApiError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static ApiError sqlite(int extended_code, std::string m) { return {Kind::Internal, std::move(m), extended_code}; }

  int sqlite_primary() const { return sqlite_code & 0xff; }
  // Internal, `prefix` + message, the cause's SQLite code kept.
  ApiError wrapped(std::string_view prefix) const {
    return {Kind::Internal, std::string(prefix) + message, sqlite_code};
  }
  // The message for the log: with the primary and extended SQLite codes when SQLite reported the failure.
  std::string log_text() const {
    if (sqlite_code == 0) return message;
    return message + " (SQLite " + std::to_string(sqlite_primary()) + "/" + std::to_string(sqlite_code) + ")";
  }
  bool operator==(const ApiError&) const = default;
};

// A value or an ApiError.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(ApiError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const ApiError& error() const& { return std::get<1>(v_); }
  ApiError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ApiError> v_;
};

struct Ok {};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(ApiError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const ApiError& error() const& { return std::get<1>(v_); }
  ApiError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<Ok, ApiError> v_;
};

// Internal "PATH：system error text" for the operating-system error `err` (an errno value) on `path`.
ApiError path_error(const std::filesystem::path& path, int err);

}  // namespace vantor::store

// Propagates the error of a Result-returning expression out of a function that returns a Result.
#define VANTOR_TRY(expr)                                          \
  do {                                                            \
    if (auto vantor_try_r_ = (expr); !vantor_try_r_.ok())         \
      return std::move(vantor_try_r_).error();                    \
  } while (0)

#define VANTOR_CONCAT_INNER(a, b) a##b
#define VANTOR_CONCAT(a, b) VANTOR_CONCAT_INNER(a, b)
// VANTOR_ASSIGN(auto x, expr): binds the value of a Result or returns its error.
#define VANTOR_ASSIGN(decl, expr) VANTOR_ASSIGN_IMPL(VANTOR_CONCAT(vantor_assign_r_, __LINE__), decl, expr)
#define VANTOR_ASSIGN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
