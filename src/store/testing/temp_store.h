// Test support: a registry store in a fresh temporary data root, and photo payload builders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "store/registry_store.h"

namespace vantor::store::testing {

// Opens a real registry database under a new temporary directory, removed again on destruction.
class TempStore {
 public:
  TempStore();
  ~TempStore();
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  RegistryStore& store() { return store_; }
  // The store's clock: it starts at 2026-05-01T08:30:00.000Z and moves only when a test moves it.
  ManualClock& clock() { return clock_; }
  const std::filesystem::path& root() const { return root_; }

  // Runs a query expected to yield one integer (test assertions on table contents).
  std::int64_t count(std::string_view sql);
  // The stored archive marker value, or "" when absent.
  std::string marker();

 private:
  std::filesystem::path root_;
  ManualClock clock_{kStartMs};
  RegistryStore store_;

  static constexpr std::uint64_t kStartMs = 1'777'624'200'000;
};

// `size` bytes that start with the signature of the subtype ("jpeg", "png" or "webp"), padded with a pattern.
std::string image_bytes(std::string_view subtype, std::size_t size);

// "data:image/<subtype>;base64,<base64 of bytes>"
std::string data_url(std::string_view subtype, std::string_view bytes);

}  // namespace vantor::store::testing
