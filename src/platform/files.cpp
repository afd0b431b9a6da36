/*
 * Writes bytes durably in layers. write_file_atomically fills a temporary file through
 * write_file_flushed, which loops in write_all, then renames it and calls sync_folder. The data
 * must be flushed before the rename, or a crash could leave the target's name on a file without
 * its bytes.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // After a short write only the rest is sent: of 10 bytes with 4 taken, the next turn writes 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_file_flushed(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  // A file left from before keeps its permissions through open(): narrow them to `mode` before any byte is written.
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  // Permissions are only taken away: with mode 0600 an existing 0644 file becomes 0600, while with
  // mode 0644 an existing 0600 file stays as it is.
  if (err == 0 && (st.st_mode & 07777 & ~static_cast<mode_t>(mode)) != 0 &&
      ::fchmod(fd, st.st_mode & 07777 & static_cast<mode_t>(mode)) != 0)
    err = errno;
  if (err == 0) err = write_all(fd, bytes);
  // fdatasync also writes the size and block metadata needed to read the data back.
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

int sync_folder(const std::filesystem::path& dir) {
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  return err;
}

std::optional<FileFailure> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                 unsigned mode) {
  std::filesystem::path temp = target;
  // Staying in the target's folder keeps both names on one filesystem, which rename needs.
  temp.replace_extension(".tmp");
  if (int err = write_file_flushed(temp, bytes, mode)) return FileFailure{temp, err};
  if (::rename(temp.c_str(), target.c_str()) != 0) return FileFailure{target, errno};
  const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  if (int err = sync_folder(dir)) return FileFailure{dir, err};
  return std::nullopt;
}

}  // namespace vantor::platform
