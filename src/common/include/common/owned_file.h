// An open file and its size in bytes, closed when its owner goes away (move-only).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <utility>

namespace vantor {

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

}  // namespace vantor
