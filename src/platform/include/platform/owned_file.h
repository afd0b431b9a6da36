// An open file and its size in bytes, closed when its owner goes away (move-only).
#pragma once

#include <cstdint>
#include <utility>

#include "platform/unique_fd.h"

namespace vantor::platform {

class OwnedFile {
 public:
  OwnedFile() = default;
  OwnedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OwnedFile(OwnedFile&& o) noexcept : fd_(std::move(o.fd_)), size_(std::exchange(o.size_, 0)) {}
  OwnedFile& operator=(OwnedFile&& o) noexcept {
    if (this != &o) {
      fd_ = std::move(o.fd_);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  int fd() const { return fd_.get(); }
  std::uint64_t size() const { return size_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Gives up ownership of the descriptor.
  int release() {
    size_ = 0;
    return fd_.release();
  }
  void reset() {
    fd_.reset();
    size_ = 0;
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace vantor::platform
