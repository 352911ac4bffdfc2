/*
 * Names threads through pthreads, ignoring failure: a thread may keep its old name.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

namespace oxlet {

void name_this_thread(const char* role) noexcept { ::pthread_setname_np(::pthread_self(), role); }

void name_main_thread() noexcept {}

}  // namespace oxlet
