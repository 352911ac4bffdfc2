#include "shares/folder.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "shares/item_root.hpp"
#include "support/as_nobody.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::AsNobody;
using test::Sandbox;

constexpr std::uint64_t kPlenty = 1'000'000;

TEST(IsHiddenEntry, JudgesTheLastName) {
  struct Case {
    std::string_view path;
    bool hidden;
  };
  const Case cases[] = {
      {"/srv/.DS_Store", true},
      {"/srv/.git", true},
      {"/srv/.git/", true},
      {".profile", true},
      {"/srv/Thumbs.db", true},
      {"/srv/DESKTOP.INI", true},
      {"/srv/desktop.ini", true},
      {"/srv/EhThumbs.db", true},
      {"/srv/IconCache.db", true},
      {"/srv/$RECYCLE.BIN", true},
      {"/srv/System Volume Information", true},
      {"/srv/DES\u212ATOP.INI", true},  // the Kelvin sign's lower case is "k"
      {"/srv/readme.txt", false},
      {"/srv/Thumbs.db.bak", false},
      {"/srv/my.DS_Store", false},
      {"/srv/Документы", false},
      {"/srv/.git/config", false},  // only the last component counts
      {"/srv/..", false},           // not a plain name
      {"/", false},
      {"/srv/.\xff", false},  // not UTF-8: only the file flag could hide it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hidden_entry(fs::path(c.path)), c.hidden) << c.path;
  }
}

// Here a name is refused only when no file can have it; names Windows
// refuses are ordinary names.
TEST(IsValidSegment, RefusesOnlyWhatNoFileCanBeNamed) {
  using namespace std::string_view_literals;
  const std::string_view refused[] = {"", ".", "..", "a/b", "/", "a\0b"sv, "\0"sv};
  const std::string_view accepted[] = {
      "a",       "Документ.txt", "a b",      ".hidden",         "...a", "aux.c",     "con.h",
      "nul.txt", "CON",          "COM9.log", "12:30 notes.txt", "a\\b", "tab\there", "\x1f",
      "name.",   "name ",        "del\x7f",  "Thumbs.db",       "...",
  };
  for (auto name : refused) EXPECT_FALSE(is_valid_segment(name)) << name;
  for (auto name : accepted) EXPECT_TRUE(is_valid_segment(name)) << name;
}

// A shared folder x/share with its sibling x/share-other and x/outside, which
// share its parent and (for share-other) its name's prefix.
class SharedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.write("x/share-other/f", std::string(1000, 'o'));
    box_.write("x/outside/big", std::string(2000, 'b'));
    box_.mkdir("x/share");
    root_ = fs::canonical(box_ / "x/share");
  }

  fs::path write(std::string_view rel, std::size_t size) const {
    return box_.write("x/share/" + std::string(rel), std::string(size, '.'));
  }
  fs::path mkdir(std::string_view rel) const { return box_.mkdir("x/share/" + std::string(rel)); }
  void link(std::string_view rel, const fs::path& target) const {
    fs::create_symlink(target, root_ / rel);
  }

  WalkResult walk(std::uint64_t& budget) const { return walk_folder(root_, "", budget); }

  Sandbox box_;
  fs::path root_;
};

TEST_F(SharedTree, ResolveWithinAcceptsPathsInsideAndRefusesTheRest) {
  write("a/b/c", 3);
  write("b", 1);
  write("con.txt", 1);
  mkdir("Aux");
  write("dot.", 1);
  write("space ", 1);
  write(".git/config", 1);
  write("x/.hidden/f", 1);
  write("Документы/отчёт.txt", 1);
  link("lnk", "a/b");
  link("via", ".git");
  link("h", "x/.hidden/f");
  link("other", "../share-other");
  link("out", "../outside");
  link("dangling", "nowhere");

  struct Case {
    std::string_view relative;
    std::optional<std::string_view> object;  // relative to the root
  };
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a/b/c", "a/b/c"},
      {"a//b/./c", "a/b/c"},
      {"/a/b/c/", "a/b/c"},
      {"Документы/отчёт.txt", "Документы/отчёт.txt"},
      {"lnk/c", "a/b/c"},      // a link that stays inside is followed
      {"con.txt", "con.txt"},  // names only Windows refuses
      {"Aux", "Aux"},
      {"dot.", "dot."},
      {"space ", "space "},
      {"a/../b", std::nullopt},
      {"..", std::nullopt},
      {"../share-other", std::nullopt},
      {"a\\b", std::nullopt},  // no such name
      {".git", std::nullopt},
      {".git/config", std::nullopt},
      {"via/config", std::nullopt},  // a link through a hidden folder
      {"h", std::nullopt},           // a link to a file in a hidden folder
      {"other", std::nullopt},       // the sibling whose name begins like the root's
      {"other/f", std::nullopt},
      {"out", std::nullopt},
      {"missing", std::nullopt},
      {"dangling", std::nullopt},
      {"a/b/c/d", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = resolve_within(root_, c.relative);
    if (c.object) {
      const fs::path want = c.object->empty() ? root_ : root_ / *c.object;
      EXPECT_EQ(got, std::optional<fs::path>(want)) << c.relative;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.relative << " gave " << got.value_or("");
    }
  }
}

TEST_F(SharedTree, ResolveWithinAFileRootResolvesOnlyItself) {
  const fs::path file = fs::canonical(write("a/report.pdf", 10));
  EXPECT_EQ(resolve_within(file, ""), std::optional<fs::path>(file));
  EXPECT_EQ(resolve_within(file, "/./"), std::optional<fs::path>(file));
  EXPECT_EQ(resolve_within(file, "x"), std::nullopt);
  EXPECT_EQ(resolve_within(file, ".."), std::nullopt);
}

TEST_F(SharedTree, WalkAddsSizesAndHiddenEntriesStillCostBudget) {
  write("f", 10);
  write(".DS_Store", 100);
  write("Thumbs.db", 1000);
  write("sub/g", 20);
  write("sub/deeper/h", 40);
  write(".git/objects/pack", 5000);  // not listed at all
  write("Документы/отчёт.txt", 80);

  std::uint64_t budget = kPlenty;
  const WalkResult r = walk(budget);
  EXPECT_EQ(r.total, 10u + 20 + 40 + 80);
  EXPECT_TRUE(r.complete);
  // share: 6 entries, sub: 2, sub/deeper: 1, Документы: 1.
  EXPECT_EQ(kPlenty - budget, 10u);
}

TEST_F(SharedTree, WalkFromASubfolder) {
  write("a/f", 7);
  write("sub/inner/g", 3);
  link("sub/inner/l", "../../a");             // inside the root: followed
  link("sub/inner/esc", "../../../outside");  // outside: not followed

  std::uint64_t budget = kPlenty;
  const WalkResult r = walk_folder(root_, "sub", budget);
  EXPECT_EQ(r.total, 3u + 7);
  EXPECT_TRUE(r.complete);
}

TEST_F(SharedTree, WalkEmptyMissingAndFileStarts) {
  std::uint64_t budget = 5;
  EXPECT_EQ(walk(budget).total, 0u);
  EXPECT_EQ(budget, 5u);

  // An empty folder completes even with nothing left to spend.
  budget = 0;
  EXPECT_TRUE(walk(budget).complete);

  for (const fs::path& start : {root_ / "missing", write("file", 9)}) {
    budget = 5;
    const WalkResult r = walk_folder(root_, start.filename().native(), budget);
    EXPECT_EQ(r.total, 0u) << start;
    EXPECT_TRUE(r.complete) << start;
    EXPECT_EQ(budget, 5u) << start;
  }
}

TEST_F(SharedTree, WalkStopsWhenTheBudgetRunsOut) {
  const std::uint64_t sizes[] = {1, 2, 4, 8, 16};
  for (int i = 0; i < 5; ++i) write("f" + std::to_string(i), sizes[i]);
  // The walk counts in the order the file system lists.
  std::uint64_t first_three = 0;
  int seen = 0;
  for (const auto& e : fs::directory_iterator(root_)) {
    if (seen++ < 3) first_three += fs::file_size(e.path());
  }

  std::uint64_t budget = 3;
  WalkResult r = walk(budget);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.total, first_three);
  EXPECT_EQ(budget, 0u);

  // Later walks sharing the spent budget count nothing.
  r = walk(budget);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.total, 0u);

  fs::remove(root_ / "f3");
  fs::remove(root_ / "f4");
  budget = 3;
  r = walk(budget);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 7u);
  EXPECT_EQ(budget, 0u);
}

TEST_F(SharedTree, WalkFollowsLinksOnlyInsideAndOnlyOnce) {
  write("a/f", 7);
  link("a/up", "..");  // to the root: a cycle
  link("self", ".");   // to the root itself
  link("l1", "a");     // both lead to a, which is walked once through a link
  link("l2", "a");
  link("other", "../share-other");
  link("out", "../outside");
  link("infile", "a/f");              // a link to a file inside counts its target
  link("outfile", "../outside/big");  // one outside counts nothing,
  link("otherfile", "../share-other/f");
  write(".hidden/g", 300);
  link("hiddenfile", ".hidden/g");  // nor one to a hidden file
  link("dangling", "nowhere");

  // Enough for the tree, small enough that a cycle fails fast.
  std::uint64_t budget = 10'000;
  const WalkResult r = walk(budget);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 7u + 7 + 7);
}

TEST_F(SharedTree, WalkSkipsFoldersWhoseNamesAreNotUtf8) {
  write("bad\xff/inside", 100);
  write("name\xfe", 5);  // a file is counted whatever its name
  std::uint64_t budget = kPlenty;
  const WalkResult r = walk(budget);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 5u);
}

TEST_F(SharedTree, WalkSkipsAFolderItCannotList) {
  write("a", 3);
  write("locked/b", 5);
  fs::permissions(box_.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(root_ / "locked", fs::perms::none);

  AsNobody nobody;
  std::error_code ec;
  fs::directory_iterator probe(root_ / "locked", ec);
  if (!ec) GTEST_SKIP() << "permission bits do not stop this user from listing a folder";

  std::uint64_t budget = kPlenty;
  WalkResult r = walk(budget);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 3u);
  EXPECT_EQ(kPlenty - budget, 2u);

  budget = kPlenty;
  r = walk_folder(root_, "locked", budget);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.total, 0u);
}

}  // namespace
}  // namespace oxlet
