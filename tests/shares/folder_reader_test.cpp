#include "shares/folder_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

// A shared folder with one of each kind of entry the rules tell apart.
class ReadFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.write("x/outside/secret", "SECRET");
    box_.write("x/share/plain.txt", "hello");
    box_.write("x/share/.hidden", "h");
    box_.write("x/share/Thumbs.db", "t");
    box_.write("x/share/odd\xff", "odd");  // a file whose name is not UTF-8
    box_.write("x/share/dir\xfe/f", "f");  // and such a folder
    box_.write("x/share/sub/inner", "in");
    root_ = fs::canonical(box_ / "x/share");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    fs::create_symlink("sub", root_ / "link_in");
    fs::create_symlink("plain.txt", root_ / "link_file");
    fs::create_symlink("../outside", root_ / "link_out");
    fs::create_symlink(".hidden", root_ / "link_hidden");
    fs::create_symlink("nowhere", root_ / "dangling");
    item_ = ItemRoot::open(root_);
    ASSERT_TRUE(item_);
  }

  // Every name in the root folder but "." and "..", hidden ones included.
  static constexpr std::uint64_t kNamesInRoot = 12;

  // A reader of the top folder, through a descriptor of its own: the copies
  // of one descriptor share the place reached in the folder.
  FolderReader reader(FolderReadOptions options, bool with_root = true) {
    std::optional<OpenedEntry> folder = item_->open_canonical(root_, O_DIRECTORY);
    EXPECT_TRUE(folder);
    folders_.push_back(folder ? std::move(folder->fd) : UniqueFd());
    return FolderReader(with_root ? &*item_ : nullptr, folders_.back().get(), root_, "", options);
  }

  Sandbox box_;
  fs::path root_;
  std::optional<ItemRoot> item_;
  std::vector<UniqueFd> folders_;
};

std::vector<FolderEntry> read_all(FolderReader& reader, std::uint64_t& budget) {
  std::vector<FolderEntry> entries;
  while (std::optional<FolderEntry> e = reader.next(budget)) entries.push_back(std::move(*e));
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// Hidden entries, links that leave the item or lead to nothing or to
// something hidden never come through; names that are not UTF-8 only as
// files, and only when asked for; links only with a root to resolve them in.
// Every name read takes from the budget, whatever becomes of it.
TEST_F(ReadFolder, WhatComesThroughEachReader) {
  struct Case {
    std::string_view what;
    FolderReadOptions options;
    bool with_root;
    std::vector<std::string> names;  // sorted
  };
  const Case cases[] = {
      {"names in UTF-8 only",
       {.open_folders = true},
       true,
       {"fifo", "link_file", "link_in", "plain.txt", "sub"}},
      {"files with any name",
       {.files_with_any_name = true},
       true,
       {"fifo", "link_file", "link_in", "odd\xff", "plain.txt", "sub"}},
      {"no root", {.open_files = true}, false, {"fifo", "plain.txt", "sub"}},
  };
  for (const Case& c : cases) {
    FolderReader r = reader(c.options, c.with_root);
    std::uint64_t budget = kPlenty;
    std::vector<std::string> names;
    for (const FolderEntry& e : read_all(r, budget)) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(kPlenty - budget, kNamesInRoot) << c.what;
    EXPECT_FALSE(r.stopped()) << c.what;
  }
}

// Each entry as the rules make it: a link is what it leads to, opened by
// resolving it; folders and regular files are opened below the folder when
// the options ask; a named pipe is never opened.
TEST_F(ReadFolder, WhatEachEntryIs) {
  struct Case {
    std::string_view name;
    bool is_link;
    mode_t type;
    std::string_view path;  // canonical, below the root
    bool opened_when_asked;
  };
  const Case cases[] = {
      {"fifo", false, S_IFIFO, "fifo", false}, {"link_file", true, S_IFREG, "plain.txt", true},
      {"link_in", true, S_IFDIR, "sub", true}, {"plain.txt", false, S_IFREG, "plain.txt", true},
      {"sub", false, S_IFDIR, "sub", true},
  };
  for (const bool asked : {false, true}) {
    FolderReader r = reader({.open_folders = asked, .open_files = asked});
    std::uint64_t budget = kPlenty;
    const std::vector<FolderEntry> entries = read_all(r, budget);
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const FolderEntry& e = entries[i];
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (asked ? ", opening" : ", not opening"));
      EXPECT_EQ(e.name, c.name);
      EXPECT_EQ(e.relative, c.name);
      EXPECT_EQ(e.is_link, c.is_link);
      EXPECT_EQ(e.status.st_mode & S_IFMT, c.type);
      EXPECT_EQ(e.path, root_ / c.path);
      EXPECT_TRUE(e.readable);
      // A link's target is always open; the rest only as asked.
      const bool opened = c.is_link || (asked && c.opened_when_asked);
      ASSERT_EQ(bool(e.fd), opened);
      if (opened) {
        struct stat st {};
        ASSERT_EQ(::fstat(e.fd.get(), &st), 0);
        EXPECT_EQ(st.st_ino, e.status.st_ino);
      }
    }
  }

  // Below the top, relative paths are the folder's joined with the name.
  std::optional<OpenedEntry> sub = item_->resolve("sub");
  ASSERT_TRUE(sub);
  FolderReader r(&*item_, sub->fd.get(), sub->path, "sub", {});
  std::uint64_t budget = kPlenty;
  const std::vector<FolderEntry> inner = read_all(r, budget);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].relative, "sub/inner");
  EXPECT_EQ(inner[0].path, root_ / "sub/inner");
}

TEST_F(ReadFolder, ANameReadWithTheBudgetSpentStopsTheReading) {
  for (const std::uint64_t given : {kNamesInRoot, kNamesInRoot - 1, std::uint64_t{0}}) {
    FolderReader r = reader({});
    std::uint64_t budget = given;
    read_all(r, budget);
    EXPECT_EQ(r.stopped(), given < kNamesInRoot) << given;
    EXPECT_EQ(budget, 0u) << given;
    EXPECT_FALSE(r.next(budget)) << "nothing after the end or the stop: " << given;
  }
}

// Read first, looked at later: an entry swapped for a link in between is
// left out, never followed, even to a place inside; one read as a link is
// resolved as it stands when it is looked at.
TEST_F(ReadFolder, AnEntrySwappedForALinkAfterItWasReadIsLeftOut) {
  FolderReader r = reader({.open_files = true});
  std::uint64_t budget = kPlenty;
  std::vector<FolderName> names;
  while (std::optional<FolderName> n = r.next_name(budget)) names.push_back(std::move(*n));
  std::sort(names.begin(), names.end(),
            [](const FolderName& a, const FolderName& b) { return a.name < b.name; });

  fs::remove(root_ / "plain.txt");
  fs::create_symlink("sub/inner", root_ / "plain.txt");

  struct Case {
    std::string_view name;
    bool read_as_link;
    std::optional<std::string_view> leads_to;  // below the root; none: left out
  };
  const Case cases[] = {
      {"dangling", true, std::nullopt},   {"fifo", false, "fifo"},
      {"link_file", true, "sub/inner"},   {"link_hidden", true, std::nullopt},
      {"link_in", true, "sub"},           {"link_out", true, std::nullopt},
      {"plain.txt", false, std::nullopt}, {"sub", false, "sub"},
  };
  ASSERT_EQ(names.size(), std::size(cases));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(names[i].name, c.name);
    EXPECT_EQ(names[i].is_link, c.read_as_link) << c.name;
    const std::optional<FolderEntry> e = r.look(names[i]);
    ASSERT_EQ(e.has_value(), c.leads_to.has_value()) << c.name;
    if (e) {
      EXPECT_EQ(e->path, root_ / *c.leads_to) << c.name;
    }
  }
}

// What cannot be read is still yielded, measured, and marked: below the
// folder without a descriptor, through a link opened as a path only.
TEST_F(ReadFolder, UnreadableEntriesComeThroughMarked) {
  box_.write("x/share/locked/f", "f");
  box_.write("x/share/locked.txt", "12345");
  fs::create_symlink("locked", root_ / "link_locked");
  fs::permissions(box_.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(root_ / "locked", fs::perms::none);
  fs::permissions(root_ / "locked.txt", fs::perms::none);

  AsNobody nobody;
  std::error_code ec;
  fs::directory_iterator probe(root_ / "locked", ec);
  if (!ec) GTEST_SKIP() << "permission bits do not stop this user from listing a folder";

  FolderReader r = reader({.open_folders = true, .open_files = true});
  std::uint64_t budget = kPlenty;
  int seen = 0;
  for (const FolderEntry& e : read_all(r, budget)) {
    if (e.name == "locked" || e.name == "locked.txt") {
      ++seen;
      EXPECT_FALSE(e.readable) << e.name;
      EXPECT_FALSE(e.fd) << e.name;
    } else if (e.name == "link_locked") {
      ++seen;
      EXPECT_FALSE(e.readable);
      ASSERT_TRUE(e.fd);
      EXPECT_NE(::fcntl(e.fd.get(), F_GETFL) & O_PATH, 0);
      EXPECT_TRUE(S_ISDIR(e.status.st_mode));
    }
    if (e.name == "locked.txt") {
      EXPECT_EQ(e.status.st_size, 5);
    }
  }
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace oxlet
