// Notice of changes made to the entries of one folder by anyone, so that a caller that keeps a folder in step can
// check only the entries that changed. Linux: inotify. Not thread-safe: one owner (the database thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace vantor::platform {

class FolderWatch {
 public:
  // Starts watching `dir` (which must exist). nullopt when the system cannot watch it; callers then check the
  // whole folder each time.
  static std::optional<FolderWatch> open(const std::filesystem::path& dir);

  struct Changes {
    // Names of entries created, written, renamed (either name) or removed since the last call, in event order,
    // possibly repeated.
    std::vector<std::string> names;
    // Some changes may be missing (the system dropped events, or the folder itself was moved or removed): the
    // caller must check every entry, and open a new watch.
    bool incomplete = false;
  };

  // Takes the changes noticed since the last call without waiting.
  Changes take();

  // True while `dir` is still the folder being watched (same device and inode), and the watch is intact.
  bool watches(const std::filesystem::path& dir) const;

 private:
  FolderWatch(UniqueFd fd, dev_t dev, ino_t ino) : fd_(std::move(fd)), dev_(dev), ino_(ino) {}
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool lost_ = false;
};

}  // namespace vantor::platform
