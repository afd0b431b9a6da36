// Helpers shared by the archive library's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "archive/archive.h"
#include "common/blocking.h"
#include "store/records.h"
#include "store/writes.h"
#include "temp_store.h"

namespace vantor::archive::testing {

using store::testing::data_url;
using store::testing::image_bytes;

// A register in a fresh temporary data root and the archive keeper of its connection, as the database thread holds
// them. The keeper closes freed files on a pool of one thread.
class KeptStore : public store::testing::TempStore {
 public:
  ArchiveKeeper& keeper() { return *keeper_; }
  BlockingPool& closing() { return closing_; }
  // After store() has been given a new connection: a keeper of its own, remembering nothing.
  void renew_keeper() { keeper_.emplace(closing_); }

 private:
  BlockingPool closing_{1};
  std::optional<ArchiveKeeper> keeper_{std::in_place, closing_};
};

// Registers a record through the registry's own write path and returns its full view.
inline store::RecordView register_module(store::RegistryStore& s, const std::string& sn,
                                         nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json body = std::move(extra);
  body["serialNo"] = sn;
  auto r = store::register_record(s, body);
  if (!r.ok()) throw std::runtime_error("register_record: " + r.error().message);
  return (*r)["record"];
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command and returns its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace vantor::archive::testing
