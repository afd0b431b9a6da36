/*
 * Wraps Linux calls for the process and its errors in small functions; LockFile alone holds
 * something between calls, the descriptor its lock hangs on. Its order of use is open, which takes
 * no lock, then try_lock, then release or destruction. An error code can be passed to
 * os_error_debug or os_error_display, which share message_of for the text; the debug form also
 * names a kind and quotes the text with quote_debug.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vantor::platform {

std::variant<std::filesystem::path, std::error_code> executable_path() {
  std::error_code ec;
  // The kernel keeps this link to the running program, so the answer does not depend on the
  // command line or the working folder.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ec;
  return p;
}

std::variant<LockFile, std::error_code> LockFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::error_code(errno, std::system_category());
  LockFile lock;
  lock.fd_ = UniqueFd(fd);
  return lock;
}

LockFile::Outcome LockFile::try_lock() {
  // flock locks belong to the open file description: a second open of the same file in another process (or this
  // one) is refused, and the lock dies with the process.
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return Outcome::Locked;
    if (errno != EINTR) return Outcome::Busy;
  }
}

void LockFile::release() { fd_.reset(); }

namespace {

const char* error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case EINVAL: return "InvalidInput";
    case ENAMETOOLONG: return "InvalidFilename";
    case ELOOP: return "FilesystemLoop";
    default: return "Uncategorized";
  }
}

std::string message_of(const std::error_code& ec) {
  // strerror fits only errno values, which these two categories carry; others bring their own
  // text.
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? std::string(std::strerror(ec.value()))
             : ec.message();
}

}  // namespace

std::string os_error_debug(const std::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) + ", kind: " + error_kind(ec.value()) +
         ", message: " + quote_debug(message_of(ec)) + " }";
}

std::string os_error_display(const std::error_code& ec) {
  return message_of(ec) + " (os error " + std::to_string(ec.value()) + ")";
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass unchanged, where a signed char would be
  // negative and count as below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void release_free_memory() { ::malloc_trim(0); }

void set_sigint_blocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refusal keeps the old figures: with a soft limit of 1024 and a hard limit of 4096 the
    // result is 4096, or 1024 when the system refuses.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited setting is reported as the largest value, which keeps it apart from the 0 of a
  // failed read.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vantor::platform
