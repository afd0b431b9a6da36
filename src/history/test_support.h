// Test support for the history module: a fresh data root per test and row counts of the history database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "history/database.h"

namespace vantor::history::testing {

// 2026-05-01T00:00:00.000Z, the start of a UTC day.
inline constexpr std::uint64_t kDay0 = 1'777'593'600'000;

class DataRoot {
 public:
  DataRoot() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() / ("vantor-history-" + std::to_string(::getpid()) + "-" +
                                                      info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~DataRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path file() const { return history_db_path(root_); }

 private:
  std::filesystem::path root_;
};

// One integer from `sql` on a fresh connection to `file`.
inline std::int64_t count(const std::filesystem::path& file, std::string_view sql) {
  auto opened = sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  auto* db = std::get_if<sqlite::Connection>(&opened);
  EXPECT_TRUE(db);
  if (!db) return -1;
  auto v = store::query_row(*db, sql, {}, [](const store::Row& r) { return r.integer(0); });
  EXPECT_TRUE(v.ok());
  return v.ok() && *v ? **v : -1;
}

}  // namespace vantor::history::testing
