#include "core/native_side.hpp"

#include <csignal>

#include "base/fault.hpp"
#include "base/thread_name.hpp"

namespace oxlet {

void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  install_fault_handlers();
  name_main_thread();
}

}  // namespace oxlet
