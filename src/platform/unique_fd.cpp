/*
 * Closes an owned descriptor at most once, since reset stores -1 before calling close and skips
 * negative values.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace vantor::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

}  // namespace vantor::platform
