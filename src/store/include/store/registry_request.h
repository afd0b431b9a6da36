// What the HTTP side hands to the database thread, and what comes back.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/api_error.h"
#include "store/registry_store.h"

namespace vantor::store {

struct RegistryRequest {
  std::string method;                        // "GET", "POST", ...; extension methods verbatim
  std::string path;                          // raw path without the query; "/" when empty
  std::map<std::string, std::string> query;  // decoded; last value of a repeated name wins
  std::optional<nlohmann::json> body;        // POST/PATCH only; none for an empty retry body
};

// An open file and its size in bytes, closed when its owner goes away (move-only). Carries downloads that are
// streamed from an unlinked temporary file (the exports); read it from offset 0.
class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OwnedFile(OwnedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(std::exchange(o.size_, 0)) {}
  OwnedFile& operator=(OwnedFile&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { reset(); }

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership of the descriptor.
  int release() {
    size_ = 0;
    return std::exchange(fd_, -1);
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A complete response built on the database thread. Header names are lower-case.
struct RegistryResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this file's content instead of `body` (streamed, never read into memory at once).
  std::shared_ptr<OwnedFile> file;
};

using RegistryReply = std::variant<RegistryResponse, ApiError>;

// Runs one registry request on the database thread.
using RegistryHandler = std::function<RegistryReply(RegistryStore&, const RegistryRequest&)>;

}  // namespace vantor::store
