/*
 * Ends the app's work by stopping its tunnels, handing them `quitting_`.
 */
#include "lib/app.hpp"

namespace oxlet {

void App::exit_routine() { tunnels_.stop_all(quitting_); }

}  // namespace oxlet
