// The station's one owner of a file descriptor (serial ports, archive files, the maps folder and the files below it).
#pragma once

#include <utility>

namespace vantor::platform {

// An open file descriptor (or none: -1), closed when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now. Returns 0, or the errno of a failed close (the descriptor is gone either way).
  int reset();

 private:
  int fd_ = -1;
};

}  // namespace vantor::platform
