#include "core/app.hpp"

namespace oxlet {

void App::exit_routine() {
  tunnels_.stop_all(quitting_);
  // Downloads in progress are cut off, unlike when the last item goes.
  shares_.cancel_server();
}

}  // namespace oxlet
