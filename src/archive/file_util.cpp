#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantor::archive::detail {

store::ApiError io_error(const std::filesystem::path& path, int err) { return store::path_error(path, err); }

store::ApiError io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return store::ApiError::internal(path.string() + "：" + ec.message());
}

int pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

store::Result<void> sync_directory(const std::filesystem::path& dir) {
  if (int err = platform::sync_folder(dir)) return io_error(dir, err);
  return {};
}

store::Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return io_error(to, errno);
  return sync_directory(to.parent_path());
}

store::Result<void> remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(path, errno);
  return {};
}

store::Result<std::optional<struct stat>> stat_if_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return io_error(path, errno);
  }
  return std::optional<struct stat>(st);
}

int read_rest(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

store::Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path, struct stat* opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error(path, errno);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  if (opened) *opened = st;
  const int err = read_rest(fd, out);
  ::close(fd);
  if (err != 0) return io_error(path, err);
  return std::optional<std::string>(std::move(out));
}

}  // namespace vantor::archive::detail
