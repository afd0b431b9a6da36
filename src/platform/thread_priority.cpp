#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantor::platform {

bool lower_thread_priority() {
  // On Linux the niceness belongs to each thread: PRIO_PROCESS with a thread id changes that thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  if (current >= kBackgroundNice) return true;
  return ::setpriority(PRIO_PROCESS, tid, kBackgroundNice) == 0;
}

}  // namespace vantor::platform
