/*
 * Wraps POSIX file calls so that interrupted calls are retried, short transfers are continued and
 * failures carry the path they concern. Helpers that work on a descriptor report a plain errno or
 * nothing, while those that take a path turn it into an error through io_error. Removing,
 * inspecting or reading a path that does not exist counts as an ordinary answer. A durable rename
 * depends on its order: first the rename, then the flush of the target's directory.
 */
#include "file_util.h"

#include <fcntl.h>
#include <sys/mman.h>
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
    // A short write continues where it stopped: if 4 of 10 bytes go out at offset 100, the next
    // call writes 6 bytes at 104.
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Offset 0 with length 0 covers the file through to its end. The result is dropped because this is
// only a head start and gives no durability.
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

store::Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_error(path, errno);
  }
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation; the loop below reads until end of file, so a
  // failed fstat or a changing size does no harm.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return io_error(path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

MappedFile::MappedFile(int fd, std::size_t size) : size_(size) {
  // mmap refuses a length of 0, so an empty file stays unmapped and ok() is false.
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return;
  ::madvise(p, size, MADV_SEQUENTIAL);
  // Set only after a successful mapping, so the destructor never unmaps MAP_FAILED.
  data_ = static_cast<const char*>(p);
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace vantor::archive::detail
