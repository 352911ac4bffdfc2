#include "base/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace oxlet {

void lower_this_thread_priority(int steps) noexcept {
  // On Linux a nice value belongs to a thread, and the process's id names
  // the calling thread's here as its own id does.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, self, std::min(now + steps, 19));
}

}  // namespace oxlet
