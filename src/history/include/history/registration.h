// Whether target ids are registered, by the register's match rule (store::match_serial_numbers: a record whose
// serial number equals the id ignoring ASCII case), asked on the recorder thread through a read-only connection of
// its own to the register. WAL lets that connection read beside the registry's database thread without holding it
// up; ids are asked in batches of kRegistrationBatch, and only ids not asked since the register last changed.
// One thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "history/database.h"
#include "store/registry_store.h"

namespace vantor::history {

inline constexpr std::size_t kRegistrationBatch = 500;
// Answers kept before the cache is emptied and asked again: bounds its memory whatever the traffic.
inline constexpr std::size_t kRegistrationCacheLimit = 200000;
// A register that cannot be opened (not created yet, unreadable) is tried again after this long; until then the
// ids' registration is unknown.
inline constexpr std::chrono::seconds kRegisterRetry{5};

class RegistrationLookup {
 public:
  explicit RegistrationLookup(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}

  // The registration of the ids in `pending` the register answered; ids it could not answer are absent (unknown).
  Registration lookup(const PendingPositions& pending);

 private:
  bool ready();

  std::filesystem::path data_root_;
  std::optional<store::RegistryStore> reader_;
  std::chrono::steady_clock::time_point next_open_{};
  std::int64_t data_version_ = -1;  // the register's PRAGMA data_version when known_ was last valid
  std::unordered_map<std::string, bool> known_;
};

}  // namespace vantor::history
