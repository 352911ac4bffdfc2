// oxlet: the desktop client. The test build (OXLET_ALLOW_AUTOMATION) is the
// same program with WebDriver automation allowed; shipped builds allow none.

#include "gtk/run_app.hpp"

int main() {
#ifdef OXLET_ALLOW_AUTOMATION
  constexpr bool kAllowAutomation = true;
#else
  constexpr bool kAllowAutomation = false;
#endif
  return oxlet::run_app(oxlet::ShellOptions{.allow_automation = kAllowAutomation});
}
