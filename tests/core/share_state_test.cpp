/*
 * Checks the registry of shared items: which items count as the same, how they are sorted and
 * sized in a listing, how downloads are counted, and when the browse id and the proxy ids change.
 * Tests that need a listing use the registry inside an App and ask for it through the dispatcher,
 * as the page does. The others work on a ShareState of their own, with no runtime involved in what
 * they check.
 */
#include "core/share_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "support/fake_window.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

// The size is what the caller says, not read from the disk, and a folder's is left unset. The name
// is the last part of the path.
ShareState::NewItem record(const fs::path& p, bool folder, std::uint64_t size = 0) {
  ShareState::NewItem r;
  r.is_folder = folder;
  if (!folder) r.size = size;
  r.path = p;
  r.name = p.filename().string();
  return r;
}

// The registry of an app, listed as the page lists it: by the list_shares
// command, which takes the listing under the registry's lock and walks on
// the command pool.
class ShareStateTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the app needs the window and the
  // runtime, and the dispatcher needs the app.
  Runtime runtime{2};
  test::FakeWindow window;
  App app{window, runtime};
  Dispatcher dispatcher{app, command_table()};

  std::expected<Json, std::string> list_shares() {
    std::promise<CommandResult> listed;
    // The reply is awaited before returning, since the callback refers to the promise in this
    // frame.
    dispatcher.call("list_shares", Json::object(),
                    [&](CommandResult r) { listed.set_value(std::move(r)); });
    return listed.get_future().get();
  }
};

TEST_F(ShareStateTest, ItemsAreListedFoldersFirstThenByNameIgnoringCase) {
  test::Sandbox sb;
  ShareState& s = app.shares();
  std::vector<ShareState::NewItem> records;
  // Inserted out of order on purpose. Comparing plain bytes would put C before b.
  for (const char* n : {"d", "C", "b"}) records.push_back(record(sb.write(n, "x"), false, 1));
  records.push_back(record(sb.mkdir("z-folder"), true));
  records.push_back(record(sb.mkdir("Y-folder"), true));
  ASSERT_TRUE(s.insert_items(records, "demo"));
  auto listed = list_shares();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& item : (*listed)["items"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Y-folder", "z-folder", "b", "C", "d"}));
}

TEST_F(ShareStateTest, NamesCompareInUnicodeLowerCase) {
  test::Sandbox sb;
  ShareState& s = app.shares();
  std::vector<ShareState::NewItem> records;
  // Б is the telling one: its bytes (D0 91) come before those of а (D0 B0), but its lower case б
  // (D0 B1) falls between а and в (D0 B2).
  for (const char* n : {"в", "Б", "а", "Ä", "b"}) records.push_back(record(sb.write(n, ""), false));
  ASSERT_TRUE(s.insert_items(records, "demo"));
  auto listed = list_shares();
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& item : (*listed)["items"]) names.push_back(item["name"]);
  // ä (C3 A4) sorts after b; Cyrillic after Latin, each by its lower case.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "Ä", "а", "Б", "в"}));
}

TEST_F(ShareStateTest, SamePathOnASubdomainIsOneItem) {
  test::Sandbox sb;
  ShareState s;
  auto r = record(sb.write("f", "abc"), false, 3);
  // The result has an id for each record passed in, repeated for a duplicate, while added_ids
  // holds just the new one.
  auto first = s.insert_items({r, r}, "demo");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_ids[0], first->result_ids[1]);
  EXPECT_EQ(first->added_ids.size(), 1u);
  auto again = s.insert_items({r}, "demo");
  EXPECT_EQ(again->result_ids[0], first->result_ids[0]);
  EXPECT_TRUE(again->added_ids.empty());
  // The subdomain is part of what makes an item the same, so this path gets a second id there and
  // the count on demo stays at 1.
  auto other = s.insert_items({r}, "other");
  EXPECT_NE(other->result_ids[0], first->result_ids[0]);
  EXPECT_EQ(s.count_on_subdomain("demo"), 1u);
}

TEST_F(ShareStateTest, CountersFollowTheServersCounting) {
  test::Sandbox sb;
  ShareState s;
  auto ids = s.insert_items({record(sb.write("f", "abc"), false, 3)}, "demo")->result_ids;
  s.handles().items->count_download(ids[0]);
  s.handles().items->count_download(ids[0]);
  // An unknown id is ignored and gets no counter of its own.
  s.handles().items->count_download("gone");
  EXPECT_EQ(s.share_counters().dump(), "{\"" + ids[0] + "\":2}");
}

TEST_F(ShareStateTest, RemovingTheLastItemClearsTheBrowseId) {
  test::Sandbox sb;
  ShareState& s = app.shares();
  auto ids =
      s.insert_items({record(sb.write("a", ""), false), record(sb.write("b", ""), false)}, "demo")
          ->result_ids;
  s.set_file_browser(true);
  auto id = (*list_shares())["browse_id"];
  ASSERT_TRUE(id.is_string());
  // With one item left the browse id must survive unchanged; it goes with the last item.
  s.remove_item(ids[0]);
  EXPECT_EQ((*list_shares())["browse_id"], id);
  s.remove_item(ids[1]);
  EXPECT_EQ(s.handles().browse_id->get(), std::nullopt);
  EXPECT_FALSE(s.remove_item(ids[1]));
}

// One budget for the whole call: a folder late in the order may be cut short.
TEST_F(ShareStateTest, ListSharesWalksWithOneBudget) {
  test::Sandbox sb;
  auto big = sb.mkdir("a-big");
  for (int i = 0; i < 10000; ++i) std::ofstream(big / std::to_string(i));
  auto late = sb.mkdir("b-late");
  sb.write("b-late/one", "1");
  ShareState& s = app.shares();
  // Inserted late first, so ids[0] is b-late and ids[1] is a-big. The walk follows the listing's
  // order by name instead: a-big's 10000 empty files come first, and b-late gets no size although
  // it holds a single byte.
  auto ids = s.insert_items({record(late, true), record(big, true)}, "demo")->result_ids;
  auto listed = list_shares();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["sizes"][ids[1]], "0 Б");    // used the budget up exactly
  EXPECT_EQ((*listed)["sizes"][ids[0]], "много");  // nothing left for it
}

TEST_F(ShareStateTest, ProxyIdsCountAcrossSubdomains) {
  ShareState s;
  // One counter numbers the proxies of all subdomains: demo gets 0, x gets 1, and the next new
  // proxy gets 2.
  EXPECT_EQ(s.share_proxy_for("demo").id, "share-demo-0");
  EXPECT_EQ(s.share_proxy_for("x").id, "share-x-1");
  // Taking the proxy returns its id and retires it, so the next request for demo makes a new one
  // and does not reuse 0.
  EXPECT_EQ(s.take_proxy("demo"), "share-demo-0");
  EXPECT_FALSE(s.is_current_proxy("demo", "share-demo-0"));
  auto again = s.share_proxy_for("demo");
  EXPECT_EQ(again.id, "share-demo-2");
  EXPECT_TRUE(again.is_new);
  // A stale id must not drop the proxy that has since replaced it.
  EXPECT_FALSE(s.drop_proxy_if_current("demo", "share-demo-0"));
  EXPECT_TRUE(s.drop_proxy_if_current("demo", "share-demo-2"));
}

}  // namespace
}  // namespace oxlet
