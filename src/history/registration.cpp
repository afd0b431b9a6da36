/*
 * Answers registration from the cache known_, filling its gaps with batched queries to the
 * register. lookup() first lets ready() open the reader and drop stale answers, then asks for the
 * ids not cached, and finally copies what is known into the result. An id left out of the result
 * means unknown, which differs from false.
 */
#include "history/registration.h"

#include <exception>
#include <vector>

#include "store/records.h"

namespace vantor::history {

bool RegistrationLookup::ready() {
  if (!reader_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_open_) return false;
    auto opened = store::open_registry_reader(data_root_);
    if (!opened.ok()) {
      next_open_ = now + kRegisterRetry;
      return false;
    }
    reader_.emplace(std::move(*opened));
  }
  // data_version changes when another connection commits to the register: every answer may be stale then.
  auto version = store::query_row(reader_->db, "PRAGMA data_version", {},
                                  [](const store::Row& r) { return r.integer(0); });
  if (!version.ok() || !*version) {
    reader_.reset();
    known_.clear();
    return false;
  }
  // The size is checked only between lookups, so a single lookup may take the cache past the
  // limit.
  if (**version != data_version_ || known_.size() > kRegistrationCacheLimit) {
    known_.clear();
    data_version_ = **version;
  }
  return true;
}

Registration RegistrationLookup::lookup(const PendingPositions& pending) {
  Registration out;
  try {
    if (!ready()) return out;
    std::vector<std::string> asking;
    const auto ask = [&]() -> bool {
      auto matched = store::match_serial_numbers(*reader_, asking);
      if (!matched.ok()) return false;
      // Ids without a match are stored as false, so unregistered targets are not asked again each
      // time.
      for (auto& id : asking) known_[id] = matched->contains(id);
      asking.clear();
      return true;
    };
    const std::string* previous = nullptr;
    for (const auto& [key, position] : pending) {
      const std::string& id = key.first;
      if (previous && *previous == id) continue;  // pending is ordered by id: its seconds follow one another
      previous = &id;
      if (!known_.contains(id)) asking.push_back(id);
      // With 1200 new ids this asks 500 twice, and the call after the loop asks the last 200.
      if (asking.size() == kRegistrationBatch && !ask()) break;
    }
    if (!asking.empty()) ask();
    previous = nullptr;
    for (const auto& [key, position] : pending) {
      if (previous && *previous == key.first) continue;
      previous = &key.first;
      if (auto it = known_.find(key.first); it != known_.end()) out.emplace(key.first, it->second);
    }
  } catch (const std::exception&) {
    reader_.reset();
    known_.clear();
  }
  return out;
}

}  // namespace vantor::history
