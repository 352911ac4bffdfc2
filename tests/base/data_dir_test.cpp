/*
 * Runs data_dir() against a table of HOME and XDG_DATA_HOME values and compares each result with a
 * path ending in OXLET_APP_ID. The rows with an empty or unset HOME expect the home recorded for
 * the current user, so they depend on the account running the tests.
 */
#include "base/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/sandbox.hpp"

namespace oxlet {
namespace {

std::string user_db_home() {
  passwd* pw = ::getpwuid(::getuid());
  // Returning std::string copies pw_dir out of storage that a later getpwuid may overwrite.
  return pw ? pw->pw_dir : "";
}

TEST(DataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* xdg;
    std::string expected;
  };
  const std::string id = OXLET_APP_ID;
  const Case cases[] = {
      {"/h", "/x/data", "/x/data/" + id},
      {"/h", "relative/data", "/h/.local/share/" + id},  // only an absolute XDG_DATA_HOME counts
      {"/h", "", "/h/.local/share/" + id},
      {"/h", nullptr, "/h/.local/share/" + id},
      {"", nullptr, user_db_home() + "/.local/share/" + id},  // empty HOME: the user database
      {nullptr, nullptr, user_db_home() + "/.local/share/" + id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("HOME=") + (c.home ? c.home : "(unset)") +
                 " XDG_DATA_HOME=" + (c.xdg ? c.xdg : "(unset)"));
    // Declared inside the loop body, so both are destroyed before the next row sets its own.
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto dir = data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
}

}  // namespace
}  // namespace oxlet
