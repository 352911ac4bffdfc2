#include "shares/item_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shares/folder.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

class ItemTree : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.write("x/share/a/b/c", "abc");
    box_.write("x/share/b", "b");
    box_.write("x/share/.git/config", "git");
    box_.write("x/share/x/.hidden/f", "h");
    box_.write("x/share-other/f", "other");
    box_.write("x/outside/f", "SECRET");
    root_ = fs::canonical(box_ / "x/share");
    link("lnk", "a/b");
    link("abs_in", root_ / "a/b");         // absolute, but inside
    link("out_and_back", "../share/a/b");  // leaves by name and comes back
    link("self", ".");
    link("abs_self", root_);
    link("via", ".git");
    link("h", "x/.hidden/f");
    link("other", "../share-other");
    link("out", "../outside");
    link("abs_out", root_.parent_path() / "outside/f");
    link("dangling", "nowhere");
    link("a/up", "..");
  }

  void link(std::string_view rel, const fs::path& target) const {
    fs::create_symlink(target, root_ / rel);
  }

  Sandbox box_;
  fs::path root_;
};

// The descriptor is the object at the canonical path, and both agree with
// resolve_within on every path.
TEST_F(ItemTree, ResolvesAsResolveWithinAndOpensThatObject) {
  const std::string_view relatives[] = {
      "",
      ".",
      "a/b/c",
      "a//b/./c",
      "/a/b/c/",
      "lnk/c",
      "abs_in/c",
      "out_and_back/c",
      "self/a/b/c",
      "abs_self/b",
      "a/up/b",
      "a/../b",
      "..",
      "../share-other",
      "con.txt",
      ".git",
      ".git/config",
      "via/config",
      "h",
      "other",
      "other/f",
      "out",
      "out/f",
      "abs_out",
      "missing",
      "dangling",
      "a/b/c/d",
      "a\\b",
  };
  const std::optional<ItemRoot> root = ItemRoot::open(root_);
  ASSERT_TRUE(root);
  for (std::string_view relative : relatives) {
    const std::optional<fs::path> want = resolve_within(root_, relative);
    std::optional<OpenedEntry> got = root->resolve(relative);
    std::optional<OpenedEntry> in_one = open_in_item(root_, relative);
    ASSERT_EQ(got.has_value(), want.has_value()) << relative;
    ASSERT_EQ(in_one.has_value(), want.has_value()) << relative;
    if (!want) continue;
    EXPECT_EQ(got->path, *want) << relative;
    EXPECT_EQ(in_one->path, *want) << relative;
    struct stat by_name {};
    ASSERT_EQ(::stat(want->c_str(), &by_name), 0);
    EXPECT_EQ(got->status.st_ino, by_name.st_ino) << relative;
    EXPECT_EQ(in_one->status.st_ino, by_name.st_ino) << relative;
    EXPECT_TRUE(got->readable);
  }
}

TEST_F(ItemTree, ARootReachedThroughALinkIsNotOpened) {
  fs::create_directory_symlink(root_, root_.parent_path() / "share-link");
  EXPECT_FALSE(ItemRoot::open(root_.parent_path() / "share-link"));
  EXPECT_FALSE(open_in_item(root_.parent_path() / "share-link", "b"));
  // A parent on the way swapped for a link counts the same.
  const fs::path moved = root_.parent_path().parent_path() / "x-moved";
  fs::rename(root_.parent_path(), moved);
  fs::create_directory_symlink(moved, root_.parent_path());
  EXPECT_FALSE(ItemRoot::open(root_));
  EXPECT_FALSE(open_in_item(root_, "a/b/c"));
}

TEST_F(ItemTree, AFileRootResolvesOnlyItself) {
  const fs::path file = root_ / "b";
  EXPECT_TRUE(open_in_item(file, ""));
  EXPECT_TRUE(open_in_item(file, "/./"));
  EXPECT_FALSE(open_in_item(file, "x"));
  EXPECT_FALSE(open_in_item(file, ".."));
  const std::optional<ItemRoot> root = ItemRoot::open(file);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->resolve(""));
  EXPECT_FALSE(root->resolve("x"));
}

TEST_F(ItemTree, WhatWasOpenedStaysWhatIsRead) {
  std::optional<OpenedEntry> opened = open_in_item(root_, "a/b/c");
  ASSERT_TRUE(opened);
  fs::rename(root_ / "a", root_ / "a-old");
  fs::create_directory_symlink(root_.parent_path() / "outside", root_ / "a");
  char bytes[8] = {};
  EXPECT_EQ(::pread(opened->fd.get(), bytes, sizeof bytes, 0), 3);
  EXPECT_EQ(std::string(bytes), "abc");
  // And the same path now leads nowhere.
  EXPECT_FALSE(open_in_item(root_, "a/b/c"));
  EXPECT_FALSE(open_in_item(root_, "a/f"));
}

TEST_F(ItemTree, OpenCanonicalFollowsNoLinkAndStaysBelowTheRoot) {
  const std::optional<ItemRoot> root = ItemRoot::open(root_);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->open_canonical(root_ / "a/b/c"));
  EXPECT_TRUE(root->open_canonical(root_, O_DIRECTORY));
  EXPECT_FALSE(root->open_canonical(root_ / "lnk/c"));
  EXPECT_FALSE(root->open_canonical(root_ / "b", O_DIRECTORY));
  EXPECT_FALSE(root->open_canonical(root_.parent_path() / "outside/f"));
  EXPECT_EQ(root->below(root_ / "a/b"), std::optional<std::string>("a/b"));
  EXPECT_EQ(root->below(root_), std::optional<std::string>(""));
  EXPECT_EQ(root->below(root_.parent_path() / "share-other/f"), std::nullopt);
}

// A size walk reads what its checks passed: a folder swapped for a link to
// an outside folder after it was opened adds the outside folder's sizes
// nowhere, neither at its own level nor below.
TEST_F(ItemTree, ASizeWalkNeverCountsWhatASwappedInLinkLeadsTo) {
  box_.write("x/share/a/d", "1234");
  box_.write("x/outside/big", std::string(1000, 'x'));
  box_.write("x/outside/b/c", std::string(100000, 'x'));
  const std::optional<ItemRoot> root = ItemRoot::open(root_);
  ASSERT_TRUE(root);
  std::optional<OpenedEntry> a = root->resolve("a");
  ASSERT_TRUE(a);
  std::uint64_t budget = 1000;
  {
    std::optional<OpenedEntry> again = root->resolve("a");
    ASSERT_TRUE(again);
    const WalkResult whole =
        walk_open_folder(*root, std::move(again->fd), again->path, "a", budget);
    // a/b/c and a/d, and a/up leads back to the root, walked once.
    EXPECT_GE(whole.total, 3u + 4);
    EXPECT_LT(whole.total, 1000u);
  }

  fs::rename(root_ / "a", root_ / "a-old");
  fs::create_directory_symlink(root_.parent_path() / "outside", root_ / "a");
  budget = 1000;
  const WalkResult swapped = walk_open_folder(*root, std::move(a->fd), a->path, "a", budget);
  // What the descriptor holds at its own level; "a/b" below now leads
  // through the link and is not walked.
  EXPECT_EQ(swapped.total, 4u);
  EXPECT_TRUE(swapped.complete);
  budget = 1000;
  EXPECT_EQ(walk_folder(root_, "a", budget).total, 0u);  // by the name now: a link out
}

}  // namespace
}  // namespace oxlet
