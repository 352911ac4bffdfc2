#include "core/saved_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/app.hpp"
#include "support/fake_window.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

// The commands against a temporary home; nothing touches a real data directory.
class SavedAuthCommands : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  test::ScopedEnv home{"HOME", (sandbox / "home").c_str()};
  test::ScopedEnv xdg{"XDG_DATA_HOME", (sandbox / "data").c_str()};
  Runtime runtime{1};
  test::FakeWindow window;
  App app{window, runtime};
  fs::path file = sandbox / "data" / OXLET_APP_ID / "auth.json";

  CommandResult save(const std::string& domain, const std::string& token) {
    constexpr ArgSpec specs[] = {{"domain", ArgType::Text}, {"authtoken", ArgType::Text}};
    auto args =
        decode_args("save_authtoken", specs, Json{{"domain", domain}, {"authtoken", token}});
    return save_authtoken(app, *args);
  }
  CommandResult load() {
    return load_authtoken(app, *decode_args("load_authtoken", {}, Json::object()));
  }
  CommandResult clear() {
    return clear_authtoken(app, *decode_args("clear_authtoken", {}, Json::object()));
  }
};

TEST_F(SavedAuthCommands, SaveLoadClearRoundTrip) {
  auto none = load();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // The data directory is created on the first save.
  ASSERT_TRUE(save("example.com", "tok\"en\\ü\n\x01"));
  EXPECT_EQ(test::read_file(file),
            "{\"domain\":\"example.com\",\"authtoken\":\"tok\\\"en\\\\ü\\n\\u0001\"}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(), R"({"domain":"example.com","authtoken":"tok\"en\\ü\n\u0001"})");

  // A new save replaces the record; empty fields are kept as they are.
  ASSERT_TRUE(save("", ""));
  EXPECT_EQ(test::read_file(file), R"({"domain":"","authtoken":""})");
  EXPECT_EQ(load()->dump(), R"({"domain":"","authtoken":""})");

  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(clear());  // twice is fine
  EXPECT_TRUE(load()->is_null());
}

TEST_F(SavedAuthCommands, InvalidFilesFailToLoad) {
  fs::create_directories(file.parent_path());
  struct Case {
    std::string text;
    bool loads;
    std::string error_part;
  };
  const Case cases[] = {
      {R"( {"authtoken":"t","extra":5,"domain":"d"} )"
       "\n",
       true, ""},
      {R"({"domain":"d"})", false, "missing field `authtoken`"},
      {"", false, "parse error"},
      {R"({"domain":"d","authtoken":"t"} x)", false, "parse error"},
      {R"({"domain":"d","authtoken":"t","domain":"e"})", false, "duplicate field `domain`"},
      {R"({"domain":"d","authtoken":5})", false, "expected a string"},
      {R"(["d","t"])", false, "expected an object"},
      {"{\"domain\":\"d\xff\",\"authtoken\":\"t\"}", false, "UTF-8"},
      // The reader would stop at a NUL and load what came before.
      {std::string(R"({"domain":"d","authtoken":"t"})") + '\0' + "{}", false,
       "NUL byte at line 1, column 31"},
      {std::string("{\"domain\":\"d\",\n\"authtoken\":\"t\"}\n") + '\0', false,
       "NUL byte at line 3, column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text; }
    auto r = load();
    if (c.loads) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), R"({"domain":"d","authtoken":"t"})");
    } else {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  // The JSON reader's own text says where the problem is.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "{\n\"domain\" 1}";
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
}

TEST_F(SavedAuthCommands, ErrorsComeFromTheFileSystem) {
  // The data directory's place is taken by a plain file.
  fs::create_directories(sandbox / "data");
  sandbox.write(std::string("data/") + OXLET_APP_ID, "not a folder");
  auto saved = save("d", "t");
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());

  // A directory where the file should be cannot be read.
  fs::remove(sandbox / "data" / OXLET_APP_ID);
  fs::create_directories(file);
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), std::system_category().message(EISDIR));
}

TEST_F(SavedAuthCommands, ClearRemovesALinkNotItsTarget) {
  fs::create_directories(file.parent_path());
  auto target = sandbox.write("elsewhere.json", R"({"domain":"d","authtoken":"t"})");
  fs::create_symlink(target, file);
  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace oxlet
