// The operating-system layer: the few services the station needs beyond the C++ and Asio libraries (paths, the
// single-instance lock, signals, descriptor limits, durable files, folder watches, serial ports) and the one owner
// of a file descriptor (unique_fd.h). Any thread; the blocking calls say so and belong on the blocking pool or the
// database thread. Knows nothing of the register, HTTP or JSON.
// Linux implementation; every function states the behaviour callers rely on, so another platform can replace it.
#pragma once

#include <cstdint>

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "platform/unique_fd.h"

namespace vantor::platform {

// Full path of the running executable.
std::variant<std::filesystem::path, std::error_code> executable_path();

// An exclusive, process-wide lock held through an open file handle. The file is created if missing and never
// truncated, written or deleted. The lock is released when the object is destroyed or the process ends.
class LockFile {
 public:
  enum class Outcome { Locked, Busy };

  LockFile() = default;

  // Opens (creating) `path` for reading and writing; an error when it cannot be opened.
  static std::variant<LockFile, std::error_code> open(const std::filesystem::path& path);

  // Takes the exclusive lock without waiting. Busy when another holder has it (or the lock call fails).
  Outcome try_lock();

  // Closes the handle, releasing the lock.
  void release();

 private:
  UniqueFd fd_;
};

// Blocks or unblocks the Ctrl+C signal for the calling thread; threads started afterwards inherit the setting.
// Blocked, a Ctrl+C stays pending until it is unblocked, instead of ending the process.
void set_sigint_blocked(bool blocked);

// Raises the process's limit of open descriptors as far as the system allows, and returns the limit now in force
// (0 when it cannot be read). The connection cap is sized below it.
std::uint64_t raise_descriptor_limit();

// The debug form of an operating-system error used in start-up failure lines:
// Os { code: 98, kind: AddrInUse, message: "Address already in use" }
std::string os_error_debug(const std::error_code& ec);

// The display form: "Address already in use (os error 98)".
std::string os_error_display(const std::error_code& ec);

// Hands memory that the allocator holds free back to the system (after a large temporary is gone), so that the
// resident size returns to what the process uses.
void release_free_memory();

// Quotes `text` between double quotes, escaping double quotes, backslashes and control characters.
std::string quote_debug(std::string_view text);

}  // namespace vantor::platform
