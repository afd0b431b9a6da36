#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::platform {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<FileFailure> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp = target;
  temp.replace_extension(".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return FileFailure{temp, errno};
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return FileFailure{temp, err};
  if (::rename(temp.c_str(), target.c_str()) != 0) return FileFailure{target, errno};
  const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return FileFailure{dir, errno};
  const int rc = ::fsync(dfd);
  err = errno;
  ::close(dfd);
  if (rc != 0) return FileFailure{dir, err};
  return std::nullopt;
}

}  // namespace vantor::platform
