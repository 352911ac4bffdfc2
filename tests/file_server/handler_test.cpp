/*
 * Sends request targets at a real directory tree holding two shared items, a folder and a file,
 * and checks what comes back. Tests enter at two depths: route() calls the routing alone and
 * exposes which alternative it picked, while answer() runs the whole handler as a coroutine and
 * returns the finished response. SetUp() builds the tree and registers both items anew for each
 * test, since a delivered download changes a counter in the shared handles. The browse link test
 * also changes those handles midway, so its checks depend on their order.
 */
#include "file_server/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "file_server/archive.hpp"
#include "file_server/error_page.hpp"
#include "file_server/server_limits.hpp"
#include "runtime/runtime.hpp"
#include "shares/folder.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// Both ids consist of letters and underscores, so they can be pasted into a query without
// percent-encoding.
constexpr std::string_view kFolderId = "FolderItem_____________";
constexpr std::string_view kFileId = "FileItem_______________";

// A shared folder with awkward names, hidden entries and links in and out,
// a shared file, and things beside them that must never be served. Every
// byte that must not leave carries the marker SECRET.
class ShareTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because links are resolved before paths are compared: with a link in the
    // temporary path itself, the expected paths would not match the resolved ones.
    root_ = fs::canonical(box_.path());
    box_.write("share/plain.txt", "plain");
    box_.write("share/Отчёт 2024.txt", "cyrillic");
    // Holds both a space and a real plus, which a query must spell differently: "+" for the first,
    // "%2B" for the second.
    box_.write("share/a b+c.txt", "space plus");
    box_.write("share/sub/inner.txt", "inner");
    box_.write("share/sub/.hid/x.txt", "SECRET hidden below sub");
    box_.write("share/.hidden/secret.txt", "SECRET hidden folder");
    box_.write("share/.env", "SECRET dot file");
    box_.write("share/desktop.ini", "SECRET system file");
    // Names only Windows refuses: ordinary names here.
    box_.write("share/con", "device name");
    box_.write("share/aux.c", "device name before a dot");
    box_.write("share/12:30 notes.txt", "colon");
    box_.write("share/x.", "trailing dot");
    box_.write("share/trail ", "trailing space");
    box_.write("share/back\\slash", "backslash");
    box_.write("share/tab\there", "control character");
    // As plain text, "share-other" begins with "share". A containment check on raw strings instead
    // of whole path components would let this file through.
    box_.write("share-other/x.txt", "SECRET sibling with the same prefix");
    box_.write("outside.txt", "SECRET outside");
    box_.write("file.bin", "0123456789");
    // Relative targets count from the directory of the link, here share/, while the second
    // argument counts from root_.
    link("sub/inner.txt", "share/link_in");
    link("sub", "share/link_dir_in");
    link("../outside.txt", "share/link_out");
    link("../share-other/x.txt", "share/link_sibling");
    link("../share-other", "share/link_sibling_dir");
    // The target lies inside the share, so staying inside is not enough: the resolved path must
    // not pass through a hidden entry either.
    link(".hidden/secret.txt", "share/link_hidden");
    link(root_.string() + "/outside.txt", "share/link_absolute");
    // The first link dangles until the second exists; creating a symlink does not need its target.
    // Together they form a loop that cannot be resolved.
    link("loop_b", "share/loop_a");
    link("loop_a", "share/loop_b");
    // Nobody writes to this pipe, so a plain blocking open for reading would hang.
    ASSERT_EQ(::mkfifo((root_ / "share/fifo").c_str(), 0600), 0);

    add(kFolderId, "share", true);
    add(kFileId, "file.bin", false);
  }

  // The target is stored as given and not checked, which allows dangling, looping and outward
  // links.
  void link(const std::string& target, std::string_view at) {
    fs::create_symlink(target, root_ / at);
  }

  // Registers root_/rel under the given id. The caller states whether it is a folder; the disk is
  // not asked.
  void add(std::string_view id, std::string_view rel, bool folder) {
    ShareItem item;
    item.id = id;
    item.is_folder = folder;
    item.name = fs::path(rel).filename().string();
    item.path = root_ / rel;
    item.subdomain = "demo";
    shares_.items->insert(item);
  }

  // Stops at the routing decision, so a test can tell a listing from an archive or a file without
  // producing a body. The runtime is not involved.
  Route route(std::string_view target, std::string_view method = "GET") {
    return route_request(Request{method, target, std::nullopt, std::nullopt, {}}, shares_);
  }

  // Runs routing and the answer behind it on the runtime, and blocks the test thread for at most
  // ten seconds, so a handler that hangs is reported instead of stalling the run.
  Response answer(std::string_view target, std::string_view method = "GET") {
    auto future = boost::asio::co_spawn(
        rt_.io(),
        handle_request(Request{method, target, std::nullopt, std::nullopt, {}}, shares_,
                       rt_.blocking(), writers_),
        boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << target;
      std::abort();  // the coroutine still refers to this fixture
    }
    return future.get();
  }

  // Members are destroyed in reverse order: the runtime goes before the handles and the directory
  // that its work refers to. Keep rt_ below them.
  Sandbox box_;
  fs::path root_;
  ShareHandles shares_;
  Runtime rt_{2};
  WriterSlots writers_{ServerLimits{}.archive_writers};
};

// Reads the range the body describes, with pread, so the descriptor's own position stays put. A
// short read shortens the result and a failed one gives an empty string, so either shows up as a
// mismatch. One call is enough for the few bytes used here.
std::string file_bytes(const FileBody& body) {
  std::string out(body.length, '\0');
  ssize_t n = ::pread(body.file.get(), out.data(), out.size(), static_cast<off_t>(body.offset));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Everything the answer would send: the body text or the file's bytes.
std::string sent_bytes(const Response& r) {
  if (auto* text = std::get_if<std::string>(&r.body)) return *text;
  return file_bytes(std::get<FileBody>(r.body));
}

// Takes the first header with exactly this spelling. The "<absent>" result keeps a missing header
// apart from one with an empty value.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

// These pages all carry status 404, so only the body tells one kind from another. It is compared
// with a freshly rendered page, which keeps the wording out of this test.
bool is_page(const Route& r, ErrorPageKind kind) {
  const auto* answer = std::get_if<Response>(&r);
  return answer && answer->status == 404 &&
         std::get<std::string>(answer->body) == std::get<std::string>(error_page(kind).body);
}

// many_sel(2) gives "&sel=e0&sel=e1". No such entries exist in the tree, which does not matter to
// routing: it counts the names without looking them up.
std::string many_sel(int n) {
  std::string q;
  for (int i = 0; i < n; ++i) q += "&sel=e" + std::to_string(i);
  return q;
}

// The id is already the first parameter, so the query passed in must be empty or begin with "&".
std::string folder(std::string_view query) {
  return "/files?id=" + std::string(kFolderId) + std::string(query);
}
std::string file(std::string_view query) {
  return "/files?id=" + std::string(kFileId) + std::string(query);
}

TEST_F(ShareTree, OnlyExactlyFilesIsRouted) {
  // The path is compared as received: "/%66iles" would decode to "/files" and still does not
  // match, and in "/files%3Fid=x" the encoded question mark starts no query.
  for (std::string_view target :
       {"/", "/files/", "/files/x", "/Files", "/files.", "/%66iles", "/files%3Fid=x", "*",
        "//files", "/files/?id=FolderItem_____________", "http://host/other?id=x",
        "ftp://h/files"}) {
    EXPECT_TRUE(is_page(route(target), ErrorPageKind::NotFound)) << target;
    // POST gets the same page, not a 405: the path is judged before the method.
    EXPECT_TRUE(is_page(route(target, "POST"), ErrorPageKind::NotFound)) << target;
  }
  // Servers must accept the absolute form; it names the same path.
  EXPECT_TRUE(std::holds_alternative<route::FileDownload>(
      route("http://127.0.0.1:8080/files?id=" + std::string(kFileId))));
}

TEST_F(ShareTree, OtherMethodsOnFilesGet405WithAllow) {
  // Lowercase "get" belongs here because HTTP method names are case-sensitive.
  for (std::string_view method : {"POST", "PUT", "DELETE", "OPTIONS", "get", "PATCH"}) {
    Route r = route(file(""), method);
    const auto* answer = std::get_if<Response>(&r);
    ASSERT_NE(answer, nullptr) << method;
    EXPECT_EQ(answer->status, 405u);
    EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Allow", "GET,HEAD"}, {"Content-Length", "0"}}));
    EXPECT_EQ(std::get<std::string>(answer->body), "");
  }
  EXPECT_TRUE(std::holds_alternative<route::FileDownload>(route(file(""), "HEAD")));
}

TEST_F(ShareTree, DecodingErrorsAndTheirOrder) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // empty: an IncompleteLink page
  };
  const std::string dup = "Failed to deserialize query string: duplicate field ";
  // The rows fix the order of checks. Repeated fields come first, then a missing id, then the
  // decoding of the selection, and only then the lookup of the id: "id=unknown" with a broken sel
  // gives 400, not the page for an inactive link. Where two errors meet, the earlier check decides
  // the answer.
  const Case cases[] = {
      {"/files", 404, ""},
      {"/files?", 404, ""},
      {"/files?id=", 404, ""},
      {"/files?id", 404, ""},
      {"/files?sel=x&sel=y", 404, ""},  // the selection is decoded after the id check
      {"/files?sel=%FF", 404, ""},
      {"/files?id=a&id=b", 400, dup + "`id`"},
      {folder("&path=a&path=b"), 400, dup + "`path`"},
      {folder("&zip&zip=1"), 400, dup + "`zip`"},
      {"/files?id=&id=", 400, dup + "`id`"},      // before the id check
      {"/files?i%64=a&id=b", 400, dup + "`id`"},  // keys compared after decoding
      {folder("&sel=%FF"), 400, "некорректная кодировка в выбранных элементах"},
      {"/files?id=unknown&sel=%FF", 400, "некорректная кодировка в выбранных элементах"},
      {folder(many_sel(201)), 400, "слишком много выбранных элементов (больше 200)"},
      {file("&sel=x"), 400, "выбирать элементы можно только внутри папки"},
  };
  for (const auto& c : cases) {
    Route r = route(c.target);
    const auto* answer = std::get_if<Response>(&r);
    ASSERT_NE(answer, nullptr) << c.target;
    EXPECT_EQ(answer->status, c.status) << c.target;
    if (c.body.empty()) {
      EXPECT_TRUE(is_page(r, ErrorPageKind::IncompleteLink)) << c.target;
    } else {
      EXPECT_EQ(std::get<std::string>(answer->body), c.body) << c.target;
      EXPECT_EQ(answer->headers.front().second, "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ShareTree, ItemFlowChoosesTheAnswer) {
  const fs::path share = root_ / "share";
  // A route that is no download yields a placeholder path, so the comparison fails with a readable
  // value instead of a null dereference.
  auto download = [&](std::string_view target) -> fs::path {
    Route r = route(target);
    auto* f = std::get_if<route::FileDownload>(&r);
    return f ? f->file.path : fs::path("<not a download>");
  };
  EXPECT_EQ(download(folder("&path=plain.txt")), share / "plain.txt");
  EXPECT_EQ(download(folder("&path=%D0%9E%D1%82%D1%87%D1%91%D1%82+2024.txt")),
            share / "Отчёт 2024.txt");
  // Decodes to "a b+c.txt": the bare plus becomes a space, and "%2B" becomes a plus.
  EXPECT_EQ(download(folder("&path=a+b%2Bc.txt")), share / "a b+c.txt");
  // Empty and "." pieces are dropped, so this is sub/inner.txt. By the same rule the leading slash
  // on the next line does not make the path absolute.
  EXPECT_EQ(download(folder("&path=sub//./inner.txt")), share / "sub/inner.txt");
  EXPECT_EQ(download(folder("&path=/sub/inner.txt/")), share / "sub/inner.txt");
  // Links that stay inside are followed, and served under their target.
  EXPECT_EQ(download(folder("&path=link_in")), share / "sub/inner.txt");
  // A link in the middle of the path is followed just like one at its end.
  EXPECT_EQ(download(folder("&path=link_dir_in/inner.txt")), share / "sub/inner.txt");
  // `zip` means nothing for a file, and "." pieces are ignored for one too.
  EXPECT_EQ(download(file("")), root_ / "file.bin");
  EXPECT_EQ(download(file("&zip=1")), root_ / "file.bin");
  EXPECT_EQ(download(file("&path=.")), root_ / "file.bin");
  {
    Route r = route(file(""));
    EXPECT_EQ(std::get<route::FileDownload>(r).item_id, kFileId);
  }

  {
    Route r = route(folder(""));
    auto& listing = std::get<route::FolderListing>(r);
    EXPECT_EQ(listing.item.id, kFolderId);
    EXPECT_EQ(listing.rel, "");
    EXPECT_EQ(listing.folder.path, share);
  }
  {
    Route r = route(folder("&path=link_dir_in"));
    auto& listing = std::get<route::FolderListing>(r);
    EXPECT_EQ(listing.rel, "link_dir_in");  // as received
    EXPECT_EQ(listing.folder.path, share / "sub");
  }
  // The presence of the key decides, not its value, so even "zip=0" asks for an archive.
  for (std::string_view zip : {"&zip=1", "&zip=", "&zip", "&zip=0"}) {
    Route r = route(folder(std::string("&path=sub") + std::string(zip)));
    auto* archive = std::get_if<route::FolderArchive>(&r);
    ASSERT_NE(archive, nullptr) << zip;
    EXPECT_EQ(archive->rel, "sub");
    EXPECT_EQ(archive->folder, share / "sub");
  }
  {
    // A selection wins over zip. Empty values, "sel=" and bare "sel", are dropped, while order and
    // repeats survive. "a b" does not exist in sub, yet routing accepts it: names are checked
    // later, by resolve_selection.
    Route r = route(folder("&path=sub&sel=inner.txt&sel=&sel&sel=a+b&sel=inner.txt&zip=1"));
    auto& selection = std::get<route::SelectionArchive>(r);
    EXPECT_EQ(selection.rel, "sub");
    EXPECT_EQ(resolve_within(selection.item.path, selection.rel).value_or(fs::path()),
              share / "sub");
    EXPECT_EQ(selection.selection, (std::vector<std::string>{"inner.txt", "a b", "inner.txt"}));
  }
  {
    // 200 is the last count accepted; the decoding test above shows 201 refused.
    Route r = route(folder(many_sel(200)));
    EXPECT_EQ(std::get<route::SelectionArchive>(r).selection.size(), 200u);
  }
}

TEST_F(ShareTree, UnknownIdsAndTheBrowseLink) {
  EXPECT_TRUE(is_page(route("/files?id=nothing"), ErrorPageKind::LinkInactive));
  // The id is known from here on but browsing is still off, which gives a page of its own. Other
  // unknown ids keep the inactive page.
  shares_.browse_id->set("BrowseLink_____________");
  EXPECT_TRUE(is_page(route("/files?id=BrowseLink_____________"), ErrorPageKind::BrowserDisabled));
  EXPECT_TRUE(is_page(route("/files?id=nothing"), ErrorPageKind::LinkInactive));

  shares_.browse_enabled->store(true);
  {
    // The list of all items has no folder to descend into, so path and zip are ignored here, even
    // "..".
    Route r = route("/files?id=BrowseLink_____________&path=..&zip=1");
    EXPECT_EQ(std::get<route::AllItemsPage>(r).browse_id, "BrowseLink_____________");
  }
  {
    // Behind the browse link the ticked values are item ids, not file names. "x" names no item and
    // still passes routing.
    Route r = route("/files?id=BrowseLink_____________&sel=" + std::string(kFileId) + "&sel=x");
    EXPECT_EQ(std::get<route::ItemsArchive>(r).selection,
              (std::vector<std::string>{std::string(kFileId), "x"}));
  }
  // One character more than the browse id is an unknown id: the whole string must match, not a
  // prefix.
  EXPECT_TRUE(is_page(route("/files?id=BrowseLink_____________x"), ErrorPageKind::LinkInactive));
  // The switch alone makes no link.
  shares_.browse_id->set(std::nullopt);
  // browse_enabled is still true here; with no id set, the old link is simply unknown.
  EXPECT_TRUE(is_page(route("/files?id=BrowseLink_____________"), ErrorPageKind::LinkInactive));
}

// None of these may give a byte from outside the shared item or from a hidden
// entry, however the path is spelled.
TEST_F(ShareTree, HostileRequestsGetNothing) {
  struct Case {
    std::string target;
    unsigned status;
  };
  // Each row tries another spelling. "%252E" decodes once to the literal text "%2E", and must not
  // be decoded again into a dot. "%C0%AF" is an overlong form of the slash and invalid UTF-8.
  // After "plain.txt%00" a C string would end early and name a real file. Rows with 400 fail on
  // the query itself, before the path is looked at: a repeated field or 201 selections.
  const Case cases[] = {
      {folder("&path=.."), 404},
      {folder("&path=../outside.txt"), 404},
      {folder("&path=sub/../plain.txt"), 404},
      {folder("&path=sub/./../../outside.txt"), 404},
      {folder("&path=link_dir_in/../../outside.txt"), 404},
      {folder("&path=%2E%2E/outside.txt"), 404},
      {folder("&path=%2e%2e%2foutside.txt"), 404},
      {folder("&path=.%2E/outside.txt"), 404},
      {folder("&path=%252E%252E%252Foutside.txt"), 404},
      {folder("&path=..%5Coutside.txt"), 404},
      {folder("&path=..%C0%AFoutside.txt"), 404},
      {folder("&path=/etc/passwd"), 404},
      {folder("&path=//..//outside.txt"), 404},
      {folder("&path=Aux"), 404},
      {folder("&path=nul.txt"), 404},
      {folder("&path=COM1.log"), 404},
      {folder("&path=plain.txt%00"), 404},
      {folder("&path=plain.txt%00.jpg"), 404},
      {folder("&path=pl%0Aain.txt"), 404},
      {folder("&path=plain.txt%7F"), 404},
      {folder("&path=C:%5Cwindows"), 404},
      {folder("&path=link_out"), 404},
      {folder("&path=link_absolute"), 404},
      {folder("&path=link_sibling"), 404},
      {folder("&path=link_sibling_dir/x.txt"), 404},
      {folder("&path=link_hidden"), 404},
      {folder("&path=.hidden/secret.txt"), 404},
      {folder("&path=.hidden"), 404},
      {folder("&path=sub/.hid/x.txt"), 404},
      {folder("&path=.env"), 404},
      {folder("&path=desktop.ini"), 404},
      {folder("&path=loop_a"), 404},
      {folder("&path=loop_a/x"), 404},
      {folder("&path=fifo"), 404},
      {folder("&path=missing.txt"), 404},
      {file("&path=../outside.txt"), 404},
      {file("&path=x"), 404},
      {file("&path=.."), 404},
      {folder("&path=plain.txt&path=../outside.txt"), 400},
      {folder("&id=x&path=../outside.txt"), 400},
      {"/files?id=" + std::string(kFolderId) + "%00&path=../outside.txt", 404},
      {folder("&path=.hidden&zip=1"), 404},
      {folder("&path=..&sel=outside.txt"), 404},
      {folder("&path=../share-other&sel=x.txt"), 404},
      {folder(many_sel(201) + "&path=.."), 400},
      {"/files/../outside.txt?id=" + std::string(kFolderId), 404},
      {"/files/..%2Foutside.txt?id=" + std::string(kFolderId), 404},
  };
  for (const auto& c : cases) {
    // Goes through the full handler, because a refusal in routing alone would not show which bytes
    // are finally sent.
    Response r = answer(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Checked apart from the status, so a page that quoted protected content would fail too.
    EXPECT_EQ(sent_bytes(r).find("SECRET"), std::string::npos) << c.target;
  }
  // The same page for a path that climbs out and for a link that leads out, so the answer does not
  // reveal which rule refused it.
  EXPECT_TRUE(is_page(route(folder("&path=../outside.txt")), ErrorPageKind::ItemUnavailable));
  EXPECT_TRUE(is_page(route(folder("&path=link_out")), ErrorPageKind::ItemUnavailable));
}

// Every name the listing shows can be downloaded and ticked, also names
// that only Windows refuses.
TEST_F(ShareTree, NamesOnlyWindowsRefusesAreServed) {
  // The left side is the name as spelled in the query, the right side the content of the file.
  // "trail%20" and "trail+" are two spellings of one name with a trailing space.
  const std::pair<std::string, std::string> served[] = {
      {"con", "device name"},         {"aux.c", "device name before a dot"},
      {"12%3A30+notes.txt", "colon"}, {"x.", "trailing dot"},
      {"trail%20", "trailing space"}, {"trail+", "trailing space"},
      {"back%5Cslash", "backslash"},  {"tab%09here", "control character"},
  };
  for (const auto& [path, content] : served) {
    Response r = answer(folder("&path=" + path));
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(sent_bytes(r), content) << path;
  }
  // Ticks the same names in one request. Routing only carries them along, so resolve_selection is
  // called below to check them against the disk.
  Route ticked =
      route(folder("&sel=con&sel=aux.c&sel=12%3A30+notes.txt&sel=x.&sel=trail+"
                   "&sel=back%5Cslash&sel=tab%09here"));
  ASSERT_TRUE(std::holds_alternative<route::SelectionArchive>(ticked));
  const auto& selection = std::get<route::SelectionArchive>(ticked);
  auto entries = resolve_selection(selection.item, selection.rel, selection.selection);
  // Stops here on an error, before entries is dereferenced, and prints the message it carries.
  ASSERT_TRUE(entries) << entries.error().message;
  std::vector<std::string> names;
  for (const auto& e : entries->ticked) names.push_back(e.entry.name);
  // Names come back decoded and in the order they were ticked.
  EXPECT_EQ(names, (std::vector<std::string>{"con", "aux.c", "12:30 notes.txt", "x.", "trail ",
                                             "back\\slash", "tab\there"}));
}

TEST_F(ShareTree, AnswersAFileAndCountsIt) {
  Response r = answer(folder("&path=%D0%9E%D1%82%D1%87%D1%91%D1%82+2024.txt"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(sent_bytes(r), "cyrillic");
  // A name outside ASCII gets only the encoded filename* form. The space is "%20" there, since "+"
  // means a space only in a query.
  EXPECT_EQ(header(r, "Content-Disposition"),
            "attachment; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%202024.txt");
  // Counted once the connection has delivered the body.
  EXPECT_EQ(shares_.items->find(std::string(kFolderId))->downloads, 0u);
  // The test must end here if the callback is missing, because the next line calls it.
  ASSERT_TRUE(r.when_delivered);
  r.when_delivered();
  EXPECT_EQ(shares_.items->find(std::string(kFolderId))->downloads, 1u);

  // HEAD is answered by the same code, but downloads nothing.
  Response head = answer(file(""), "HEAD");
  EXPECT_EQ(head.status, 200u);
  // The length of file.bin is announced as for GET, although HEAD sends no body.
  EXPECT_EQ(header(head, "Content-Length"), "10");
  EXPECT_FALSE(head.when_delivered);
  EXPECT_EQ(shares_.items->find(std::string(kFileId))->downloads, 0u);

  // A named pipe inside the share is not opened for good: no hang, no bytes.
  Response pipe = answer(folder("&path=fifo"));
  EXPECT_EQ(pipe.status, 404u);
  EXPECT_EQ(std::get<std::string>(pipe.body),
            std::get<std::string>(error_page(ErrorPageKind::ItemUnavailable).body));
}

}  // namespace
}  // namespace oxlet
