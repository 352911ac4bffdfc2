#include "core/saved_auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "core/app.hpp"
#include "support/fake_window.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

// A secret store in memory that answers, or fails every call while `failing`
// is set.
class MemoryStore final : public TokenStore {
 public:
  std::map<std::string, std::string> tokens;  // domain -> token
  std::optional<std::string> failing;

  std::expected<void, std::string> store(const std::string& domain,
                                         const std::string& token) override {
    if (failing) return std::unexpected(*failing);
    tokens = {{domain, token}};
    return {};
  }
  std::expected<std::optional<std::string>, std::string> lookup(
      const std::string& domain) override {
    if (failing) return std::unexpected(*failing);
    auto it = tokens.find(domain);
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> clear() override {
    if (failing) return std::unexpected(*failing);
    tokens.clear();
    return {};
  }
};

// The commands against a temporary home; nothing touches a real data directory.
class SavedAuthCommands : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  test::ScopedEnv home{"HOME", (sandbox / "home").c_str()};
  test::ScopedEnv xdg{"XDG_DATA_HOME", (sandbox / "data").c_str()};
  Runtime runtime{1};
  test::FakeWindow window;
  MemoryStore store;
  App app{window, runtime, store};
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

TEST_F(SavedAuthCommands, TheTokenGoesToTheStoreAndTheFileKeepsTheDomain) {
  auto none = load();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // The data directory is created on the first save.
  const std::string token = "tok\"en\\ü\n\x01";
  ASSERT_TRUE(save("example.com", token));
  EXPECT_EQ(test::read_file(file), R"({"domain":"example.com"})");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(store.tokens, (std::map<std::string, std::string>{{"example.com", token}}));

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->dump(), R"({"domain":"example.com","authtoken":"tok\"en\\ü\n\u0001"})");

  // A new save replaces the record; empty fields are kept as they are.
  ASSERT_TRUE(save("", ""));
  EXPECT_EQ(test::read_file(file), R"({"domain":""})");
  EXPECT_EQ(store.tokens, (std::map<std::string, std::string>{{"", ""}}));
  EXPECT_EQ(load()->dump(), R"({"domain":"","authtoken":""})");

  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(store.tokens.empty());
  ASSERT_TRUE(clear());  // twice is fine
  EXPECT_TRUE(load()->is_null());
}

// Where no store answers, the file holds the token exactly as the earlier
// versions wrote it, and the app says so once; the next store that answers
// takes the token out of the file.
TEST_F(SavedAuthCommands, WithoutAStoreTheTokenStaysInTheFileUntilOneAnswers) {
  store.failing = "no Secret Service";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save("example.com", "t1"));
  ASSERT_TRUE(save("example.com", "t2"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::read_file(file), R"({"domain":"example.com","authtoken":"t2"})");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(said,
            "oxlet: no secret store took the session token (no Secret Service); it is kept in " +
                file.native() + ", readable by you alone, until a store answers\n");
  EXPECT_EQ(load()->dump(), R"({"domain":"example.com","authtoken":"t2"})");
  // Signing out does not depend on a store that holds nothing of ours.
  ASSERT_TRUE(clear());
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(save("example.com", "t3"));
  store.failing.reset();
  ASSERT_TRUE(save("example.com", "t4"));
  EXPECT_EQ(test::read_file(file), R"({"domain":"example.com"})");
  EXPECT_EQ(store.tokens.at("example.com"), "t4");
}

// A file an earlier version wrote is moved into the store (at start-up), so an
// upgrade signs nobody out; without a store it stays as it is.
TEST_F(SavedAuthCommands, ATokenInTheFileMovesToTheStore) {
  fs::create_directories(file.parent_path());
  const std::string earlier = R"({"domain":"example.com","authtoken":"old"})";
  sandbox.write(std::string("data/") + OXLET_APP_ID + "/auth.json", earlier);

  store.failing = "no Secret Service";
  testing::internal::CaptureStderr();
  move_token_to_store(app, file);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::read_file(file), earlier);

  store.failing.reset();
  move_token_to_store(app, file);
  EXPECT_EQ(test::read_file(file), R"({"domain":"example.com"})");
  EXPECT_EQ(store.tokens.at("example.com"), "old");
  EXPECT_EQ(load()->dump(), earlier);

  // Nothing to move: the file stays and the store is not asked.
  store.tokens.clear();
  move_token_to_store(app, file);
  EXPECT_TRUE(store.tokens.empty());
  EXPECT_EQ(test::read_file(file), R"({"domain":"example.com"})");
}

// When the file says the token is in the store, the store's failure is the
// command's: a sign-out must not seem done while the token is still kept.
TEST_F(SavedAuthCommands, AStoreThatHoldsTheTokenAndFailsFailsTheCommand) {
  ASSERT_TRUE(save("example.com", "t"));
  store.failing = "the Secret Service did not answer within 60 s";
  auto loaded = load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "the session token is in the secret store, which failed: the Secret Service did not "
            "answer within 60 s");
  auto cleared = clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), loaded.error());
  EXPECT_TRUE(fs::exists(file));

  // Removed from the store by someone else: no session to resume.
  store.failing.reset();
  store.tokens.clear();
  auto gone = load();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->is_null());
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
      {R"({"authtoken":"t"})", false, "missing field `domain`"},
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
