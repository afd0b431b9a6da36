// POSIX file helpers shared by the archive folder and the exports. Internal to the archive library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "store/api_error.h"

namespace vantor::archive::detail {

// Internal error "PATH：system error text" for errno `err`.
store::ApiError io_error(const std::filesystem::path& path, int err);
store::ApiError io_error(const std::filesystem::path& path, const std::error_code& ec);

using platform::write_all;

// Writes all of `bytes` at `offset` with pwrite. Returns 0 or errno.
int pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

// Starts writing a file's dirty pages to disk without waiting, so that a later flush finds most of them written.
void start_writeback(int fd);

// fsync of the directory itself, so that a rename or unlink inside it is on disk.
store::Result<void> sync_directory(const std::filesystem::path& dir);

// rename(2) followed by sync_directory of the target's directory.
store::Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2); a missing file is not an error.
store::Result<void> remove_if_exists(const std::filesystem::path& path);

// lstat(2); nullopt when the path does not exist, an error for any other failure.
store::Result<std::optional<struct stat>> stat_if_exists(const std::filesystem::path& path);

// Reads a whole regular file; nullopt when it does not exist.
store::Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// A read-only mapping of a whole file, unmapped with the object: for reading a large file once without copying it.
class MappedFile {
 public:
  // Maps the first `size` bytes of `fd`; ok() is false when that fails or `size` is 0.
  MappedFile(int fd, std::size_t size);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_;
};

}  // namespace vantor::archive::detail
