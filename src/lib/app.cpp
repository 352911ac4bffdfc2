#include "lib/app.hpp"

namespace oxlet {

void App::exit_routine() { quitting_.exchange(true, std::memory_order_seq_cst); }

}  // namespace oxlet
