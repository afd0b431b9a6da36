/*
 * Turns the kernel's inotify queue for one folder into a list of changed entry names. open sets
 * the watch and notes the folder's device and inode; take drains the queue, and watches compares
 * that identity with what the path leads to now. Once take sets lost_ it stays set, so the object
 * reports incomplete changes until a new watch replaces it.
 */
#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vantor::platform {
namespace {

constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;
// Overflow, ignored and unmount events arrive without being asked for, so open requests only the
// other two.
constexpr std::uint32_t kLostEvents = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

std::optional<FolderWatch> FolderWatch::open(const std::filesystem::path& dir) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::inotify_add_watch(fd.get(), dir.c_str(),
                          kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW) < 0)
    return std::nullopt;
  // Identity taken after the watch exists: a folder swapped in between is seen as a different folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return FolderWatch(std::move(fd), st.st_dev, st.st_ino);
}

FolderWatch::Changes FolderWatch::take() {
  Changes out;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) lost_ = true;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (ev->mask & kLostEvents) lost_ = true;
      // The kernel pads names with NUL bytes up to len, so the name is cut at the first one; an
      // event about the folder itself has len 0 and adds no name.
      if ((ev->mask & kEntryEvents) && ev->len > 0) out.names.emplace_back(ev->name, ::strnlen(ev->name, ev->len));
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  out.incomplete = lost_;
  return out;
}

bool FolderWatch::watches(const std::filesystem::path& dir) const {
  if (lost_) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace vantor::platform
