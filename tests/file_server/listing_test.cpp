/*
 * Checks the HTML pages that list a shared folder or all shared items, from percent-encoding up to
 * the finished response. Tests build a real directory tree in a sandbox, then either run the
 * coroutine on a runtime and compare the page text, or call the page builders directly and look at
 * their fields. Expected pages are put together from the same head and style constants as the real
 * ones, with the body written out in full. Where a result depends on the order in which the file
 * system returns names, the test reads that order itself first.
 */
#include "file_server/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "file_server/page_frame.hpp"
#include "runtime/runtime.hpp"
#include "shares/size_text.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// Consists of characters that percent-encoding leaves alone, so the id looks the same in links and
// in form values.
constexpr std::string_view kId = "FolderItem_____________";

// The page frame is checked byte for byte by the page frame tests.
std::string page(std::string_view title, std::string_view body) {
  // Both arguments go in as they are, so callers must pass text that is already HTML-escaped.
  std::string out(kPageHead);
  out += title;
  out += "</title>";
  out += kPageStyle;
  out += "</head><body>";
  out += body;
  out += "</body></html>";
  return out;
}

constexpr std::string_view kPickHint =
    R"(<div class="hint">Отметьте галочками то, что нужно скачать, и нажмите кнопку внизу.</div>)";
constexpr std::string_view kFormEnd =
    R"(</ul><button class="dl-all" type="submit">Скачать выбранное</button></form>)";
constexpr std::string_view kEmpty =
    R"(<div class="empty">Здесь нет файлов, доступных для скачивания.</div>)";
constexpr std::string_view kNote =
    R"(<div class="note">Показаны первые 2000 элементов — папка больше.</div>)";

// Unlike the error pages, no Cache-Control.
std::vector<std::pair<std::string, std::string>> listing_headers(const std::string& body) {
  // The tests compare this with the response's vector, so the order of the headers counts as well
  // as their values. Content-Length is in bytes: a Cyrillic letter in the UTF-8 body adds two.
  return {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", std::to_string(body.size())},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'self'"},
  };
}

// Names in `dir` in the order the file system returns them.
std::vector<std::string> read_order(const fs::path& dir) {
  // Useful as a prediction only while the directory stays unchanged between this read and the
  // listing under test.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// The search resumes one character after each hit, so overlapping matches would count too; "<li>"
// cannot overlap itself.
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Listing : public ::testing::Test {
 protected:
  // Resolves symlinks in the sandbox path, so link targets built from root_ are real absolute
  // paths.
  void SetUp() override { root_ = fs::canonical(box_.path()); }

  // The display name is separate from the directory name, so a page showing the wrong one of the
  // two fails.
  ShareItem folder_item(std::string_view rel, std::string name, std::string id = std::string(kId)) {
    ShareItem item;
    item.id = std::move(id);
    item.is_folder = true;
    item.name = std::move(name);
    item.path = box_.mkdir(rel);
    // canonical() needs an existing path, so the directory has to be created first.
    item.path = fs::canonical(item.path);
    item.subdomain = "demo";
    return item;
  }

  // Starts the coroutine on the runtime and blocks the test thread until it finishes. An exception
  // thrown inside the coroutine comes out of get() and fails the test.
  Response run(boost::asio::awaitable<Response> task) {
    auto future = boost::asio::co_spawn(rt_.io(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();  // the coroutine still refers to this fixture
    }
    return future.get();
  }

  Response folder(const ShareItem& item, std::string rel) {
    std::optional<OpenedEntry> opened = open_in_item(item.path, rel);
    // When the entry cannot be opened, the listing still gets one, with an empty descriptor and
    // the path it would have had. This lets a test ask for a folder that does not exist.
    OpenedEntry entry = opened ? std::move(*opened) : OpenedEntry{UniqueFd(), {}, item.path / rel};
    return run(folder_listing(item, rel, std::move(entry), rt_.blocking()));
  }

  // std::get throws if the response holds another kind of body, so such an answer fails the test
  // instead of being read as text.
  static const std::string& body(const Response& r) { return std::get<std::string>(r.body); }

  Sandbox box_;
  fs::path root_;
  // Declared last and so destroyed first: the runtime is gone before the sandbox that its work
  // reads from.
  Runtime rt_{2};
};

// The two encoders differ in the slash: a component turns it into %2F, a path keeps it as a
// separator, doubled or leading ones included. Other text is encoded byte by byte, so the two-byte
// letter О becomes %D0%9E.
TEST(PercentEncoding, ComponentsAndPaths) {
  struct Case {
    std::string_view in, component, path;
  };
  // The last row passes its length explicitly, because a view made from the bare literal would
  // stop at the zero byte.
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d=e?f#g%h", "a%20b%2Bc%26d%3De%3Ff%23g%25h", "a%20b%2Bc%26d%3De%3Ff%23g%25h"},
      {"a//b", "a%2F%2Fb", "a//b"},
      {"/x/", "%2Fx%2F", "/x/"},
      {"docs/Отчёт 1.txt", "docs%2F%D0%9E%D1%82%D1%87%D1%91%D1%82%201.txt",
       "docs/%D0%9E%D1%82%D1%87%D1%91%D1%82%201.txt"},
      {std::string_view("\xff\x00\x7f", 3), "%FF%00%7F", "%FF%00%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode_component(c.in), c.component) << c.in;
    EXPECT_EQ(encode_path(c.in), c.path) << c.in;
  }
}

// The archive link is offered even for an empty folder, while the hint about ticking boxes and the
// form are left out.
TEST_F(Listing, EmptyFolderHasArchiveLinkAndNoForm) {
  ShareItem item = folder_item("share", "Docs");
  Response r = folder(item, "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body(r),
            page("Docs", std::string(R"(<h1>Docs</h1><div class="hint"><a )"
                                     R"(href="/files?id=FolderItem_____________&amp;zip=1">)"
                                     R"(скачать эту папку одним архивом (.zip)</a></div>)") +
                             std::string(kEmpty)));
  EXPECT_EQ(r.headers, listing_headers(body(r)));
}

TEST_F(Listing, SubfolderWithBackLinkHiddenEntriesAndLinks) {
  ShareItem item = folder_item("share", "Общая папка");
  box_.write("outside.txt", "SECRET");
  box_.write("share/docs/2024/report.txt", "12345");
  box_.write("share/docs/2024/Pics/a.png", std::string(2048, 'p'));
  // Hidden files must not count towards the folder's size either: 2048 bytes show as 2.0 КБ,
  // whereas adding these two would give 2248 bytes, or 2.2 КБ.
  box_.write("share/docs/2024/Pics/.thumb", std::string(100, 't'));
  box_.write("share/docs/2024/Pics/Thumbs.db", std::string(100, 't'));
  box_.write("share/docs/2024/.env", "SECRET");
  box_.write("share/docs/2024/Thumbs.db", "SECRET");
  box_.write("share/docs/2024/.git/config", "SECRET");
  // A name that is not valid UTF-8 gets no row, since the expected page below has none for it.
  box_.write("share/docs/2024/\xff.bin", "not UTF-8");
  const fs::path dir = item.path / "docs/2024";
  // Links that stay inside the item are listed under their own names, with the kind and size of
  // their target: link_in is a 5-byte file, link_dir a folder of 2.0 КБ.
  fs::create_symlink("report.txt", dir / "link_in");
  fs::create_symlink("Pics", dir / "link_dir");
  // These three get no row: one leads out of the item, one to a hidden file and one to nothing.
  fs::create_symlink(root_ / "outside.txt", dir / "link_out");
  fs::create_symlink(".env", dir / "link_hidden");
  fs::create_symlink("nowhere", dir / "dangling");

  // Comparing the whole page also proves that the hidden entries are absent. Folders come first,
  // and link_dir precedes Pics because names compare in lower case. The pick numbers follow this
  // displayed order, and the back link drops the last path component, from docs/2024 to docs.
  EXPECT_EQ(
      body(folder(item, "docs/2024")),
      page("Общая папка — docs/2024",
           std::string(R"(<a class="back" href="/files?id=FolderItem_____________&amp;path=docs">)"
                       R"(&larr; назад</a><h1>Общая папка — docs/2024</h1><div class="hint"><a )"
                       R"(href="/files?id=FolderItem_____________&amp;path=docs/2024&amp;zip=1">)"
                       R"(скачать эту папку одним архивом (.zip)</a></div>)") +
               std::string(kPickHint) +
               R"(<form method="get" action="/files">)"
               R"(<input type="hidden" name="id" value="FolderItem_____________">)"
               R"(<input type="hidden" name="path" value="docs/2024"><ul>)"
               R"(<li><input type="checkbox" name="sel" value="link_dir" id="pick0" )"
               R"(aria-label="выбрать link_dir"><a class="n" )"
               R"(href="/files?id=FolderItem_____________&amp;path=docs/2024/link_dir">)"
               R"(link_dir/</a><span class="s">2.0 КБ</span></li>)"
               R"(<li><input type="checkbox" name="sel" value="Pics" id="pick1" )"
               R"(aria-label="выбрать Pics"><a class="n" )"
               R"(href="/files?id=FolderItem_____________&amp;path=docs/2024/Pics">)"
               R"(Pics/</a><span class="s">2.0 КБ</span></li>)"
               R"(<li><input type="checkbox" name="sel" value="link_in" id="pick2" )"
               R"(aria-label="выбрать link_in"><a class="n" )"
               R"(href="/files?id=FolderItem_____________&amp;path=docs/2024/link_in">)"
               R"(link_in</a><span class="s">5 Б</span></li>)"
               R"(<li><input type="checkbox" name="sel" value="report.txt" id="pick3" )"
               R"(aria-label="выбрать report.txt"><a class="n" )"
               R"(href="/files?id=FolderItem_____________&amp;path=docs/2024/report.txt">)"
               R"(report.txt</a><span class="s">5 Б</span></li>)" +
               std::string(kFormEnd)));
}

// One text needs different treatment by place: HTML escaping in titles, labels and form values,
// percent-encoding in links. The folder c&d therefore appears as c&amp;d in the heading and as
// c%26d in a link.
TEST_F(Listing, EveryVariableTextIsEscaped) {
  ShareItem item = folder_item("share", R"(R&D "<x>")");
  box_.write("share/a b/c&d/a&b<c>.txt", "1");
  box_.write(R"(share/a b/c&d/"q" 'x'.txt)", "22");
  box_.write("share/a b/c&d/a+b.txt", "333");
  box_.write("share/a b/c&d/Отчёт 2024.txt", "4444");

  // Already in its HTML form: the & between parameters is written &amp;, while the one in the
  // folder name is %26 and cannot be taken for a separator.
  constexpr std::string_view kPrefix = "/files?id=FolderItem_____________&amp;path=a%20b/c%26d/";
  // The checkbox value holds the plain name, only HTML-escaped, because the browser encodes form
  // fields itself when submitting. The link has to carry its own encoding: a bare + in a query may
  // be read as a space, hence %2B.
  auto row = [&](int i, std::string_view shown, std::string_view encoded, std::string_view size) {
    return R"(<li><input type="checkbox" name="sel" value=")" + std::string(shown) +
           R"(" id="pick)" + std::to_string(i) + R"(" aria-label="выбрать )" + std::string(shown) +
           R"("><a class="n" href=")" + std::string(kPrefix) + std::string(encoded) + R"(">)" +
           std::string(shown) + R"(</a><span class="s">)" + std::string(size) + "</span></li>";
  };
  // Rows are sorted by the raw name, not the escaped one: the quote sorts before letters, & before
  // +, and Cyrillic after ASCII.
  EXPECT_EQ(
      body(folder(item, "a b/c&d")),
      page("R&amp;D &quot;&lt;x&gt;&quot; — a b/c&amp;d",
           std::string(
               R"(<a class="back" href="/files?id=FolderItem_____________&amp;path=a%20b">)"
               R"(&larr; назад</a><h1>R&amp;D &quot;&lt;x&gt;&quot; — a b/c&amp;d</h1>)"
               R"(<div class="hint"><a href="/files?id=FolderItem_____________&amp;)"
               R"(path=a%20b/c%26d&amp;zip=1">скачать эту папку одним архивом (.zip)</a></div>)") +
               std::string(kPickHint) +
               R"(<form method="get" action="/files">)"
               R"(<input type="hidden" name="id" value="FolderItem_____________">)"
               R"(<input type="hidden" name="path" value="a b/c&amp;d"><ul>)" +
               row(0, "&quot;q&quot; &#39;x&#39;.txt", "%22q%22%20%27x%27.txt", "2 Б") +
               row(1, "a&amp;b&lt;c&gt;.txt", "a%26b%3Cc%3E.txt", "1 Б") +
               row(2, "a+b.txt", "a%2Bb.txt", "3 Б") +
               row(3, "Отчёт 2024.txt", "%D0%9E%D1%82%D1%87%D1%91%D1%82%202024.txt", "4 Б") +
               std::string(kFormEnd)));
}

// The title and both links come from the item and the requested path, not from the disk, so they
// survive when the folder cannot be read. The result is a normal page with the empty text.
TEST_F(Listing, UnreadableFolderKeepsTitleAndLinks) {
  ShareItem item = folder_item("share", "Share");
  // The folder went away between routing and listing.
  EXPECT_EQ(body(folder(item, "docs")),
            page("Share — docs",
                 std::string(R"(<a class="back" href="/files?id=FolderItem_____________">)"
                             R"(&larr; назад</a><h1>Share — docs</h1><div class="hint"><a )"
                             R"(href="/files?id=FolderItem_____________&amp;path=docs&amp;)"
                             R"(zip=1">скачать эту папку одним архивом (.zip)</a></div>)") +
                     std::string(kEmpty)));
}

TEST_F(Listing, PageFieldsFollowRelAsReceived) {
  ShareItem item = folder_item("share", "S");
  item.id = "id+/";  // not a real id, but shows the id is encoded in links
  struct Case {
    std::string_view rel, back, archive;
  };
  // The back link cuts the path at its last slash and tidies nothing. For "a b//c" that leaves "a
  // b/", trailing slash included, while "/x" leaves an empty path, so the parameter is dropped.
  const Case cases[] = {
      {"", "", "/files?id=id%2B%2F&zip=1"},
      {"docs", "/files?id=id%2B%2F", "/files?id=id%2B%2F&path=docs&zip=1"},
      {"docs/2024", "/files?id=id%2B%2F&path=docs", "/files?id=id%2B%2F&path=docs/2024&zip=1"},
      {"/x", "/files?id=id%2B%2F", "/files?id=id%2B%2F&path=/x&zip=1"},
      {"a b//c", "/files?id=id%2B%2F&path=a%20b/", "/files?id=id%2B%2F&path=a%20b//c&zip=1"},
  };
  for (const Case& c : cases) {
    // The folder is missing on purpose, as these fields depend only on the item and rel. They hold
    // unescaped text, with a plain & in links; the &amp; seen in the other tests appears only in
    // the finished page.
    ListingPage p = build_folder_page(item, c.rel, OpenedEntry{UniqueFd(), {}, root_ / "missing"});
    EXPECT_EQ(p.title, c.rel.empty() ? "S" : "S — " + std::string(c.rel));
    // At the top of the item there is no parent to go back to, and value_or turns the absent link
    // into the empty text of the first row.
    EXPECT_EQ(p.back_link.value_or(""), c.back) << c.rel;
    EXPECT_EQ(p.archive_link, c.archive) << c.rel;
    EXPECT_EQ(p.id, "id+/");
    EXPECT_EQ(p.path, c.rel.empty() ? std::nullopt : std::optional<std::string>(c.rel));
  }
}

// Lower-casing must cover more than ASCII: by code point Б comes before а, but as б it comes
// after, which is the order expected here. Needs a case-sensitive file system, where A and a are
// two files.
TEST_F(Listing, FoldersFirstThenLowerCaseNameEqualKeysInReadOrder) {
  ShareItem item = folder_item("share", "S");
  for (std::string_view name : {"b", "A", "a", "Б", "а", "ab"})
    box_.write("share/" + std::string(name), "");
  box_.mkdir("share/z");
  box_.mkdir("share/Y");

  // Both names have the sort key "a", so the sort has to be stable and keep them as read. That
  // order is up to the file system and cannot be written down in advance.
  std::vector<std::string> same_key;  // "A" and "a" as read
  for (const std::string& name : read_order(item.path)) {
    if (name == "A" || name == "a") same_key.push_back(name);
  }
  const std::vector<std::string> expected = {"Y",  "z", same_key[0], same_key[1],
                                             "ab", "b", "а",         "Б"};

  std::vector<std::string> shown;
  for (const ListingEntry& e : build_folder_page(item, "", *open_in_item(item.path, "")).entries)
    shown.push_back(e.name);
  EXPECT_EQ(shown, expected);
}

TEST_F(Listing, AtMost2000EntriesAreExamined) {
  // Visible names start with f and hidden ones with a dot, so the first character tells them apart
  // later.
  auto fill = [&](std::string_view dir, int visible, int hidden) {
    for (int i = 0; i < visible; ++i) box_.write(std::string(dir) + "/f" + std::to_string(i), "");
    for (int i = 0; i < hidden; ++i) box_.write(std::string(dir) + "/.h" + std::to_string(i), "");
  };

  ShareItem exact = folder_item("exact", "E");
  // Exactly at the limit nothing is left out, so the note must not appear; one more file, as in
  // the next case, brings it in.
  fill("exact", 2000, 0);
  const std::string complete = body(folder(exact, ""));
  EXPECT_EQ(count(complete, "<li>"), 2000u);
  EXPECT_EQ(complete.find("class=\"note\""), std::string::npos);

  ShareItem over = folder_item("over", "O");
  fill("over", 2001, 0);
  const std::string truncated = body(folder(over, ""));
  EXPECT_EQ(count(truncated, "<li>"), 2000u);
  // The note stands after the form, as the last thing in the body.
  EXPECT_TRUE(truncated.ends_with(std::string(kFormEnd) + std::string(kNote) + "</body></html>"));

  // Hidden entries use up the limit too.
  ShareItem mixed = folder_item("mixed", "M");
  fill("mixed", 1500, 1000);
  const std::vector<std::string> order = read_order(mixed.path);
  // 500 of the 2500 entries are never looked at. Which ones depends on the read order, so the
  // number of rows may lie between 1000 and 1500 and is counted from the first 2000 names.
  const auto visible_examined =
      std::count_if(order.begin(), order.begin() + 2000, [](auto& n) { return n[0] != '.'; });
  const std::string mixed_page = body(folder(mixed, ""));
  EXPECT_EQ(count(mixed_page, "<li>"), static_cast<size_t>(visible_examined));
  EXPECT_NE(mixed_page.find(std::string(kNote)), std::string::npos);

  // Nothing to show: the empty text, and no note although the folder is larger.
  ShareItem hidden = folder_item("hidden", "H");
  fill("hidden", 0, 2001);
  EXPECT_EQ(body(folder(hidden, "")),
            page("H", std::string(R"(<h1>H</h1><div class="hint"><a )"
                                  R"(href="/files?id=FolderItem_____________&amp;zip=1">)"
                                  R"(скачать эту папку одним архивом (.zip)</a></div>)") +
                          std::string(kEmpty)));
}

// Here the checkbox values and links carry item ids instead of names and paths, and there is
// neither a back link nor an archive link. Rows are sorted as in a folder, folder first and then
// by name, so "empty" comes before the file inserted ahead of it.
TEST_F(Listing, PageOfAllItems) {
  ShareItems items;
  ShareItem photos = folder_item("photos", "Фото", "FolderA_______________");
  box_.write("photos/a.jpg", std::string(1024, 'a'));
  box_.write("photos/sub/b.jpg", std::string(1024, 'b'));
  // Left out of the folder's size: the two visible files make 2048 bytes, or 2.0 КБ, one of them
  // in a subfolder.
  box_.write("photos/.hidden", std::string(5000, 'h'));
  items.insert(photos);
  ShareItem file;
  file.id = "FileB_________________";
  file.name = R"(x&y "z".txt)";
  // The file on disk is empty, so the 1.5 КБ on the page can only come from this field: 1536 /
  // 1024 = 1.5.
  file.size = 1536;
  file.path = box_.write("x.txt", "");
  items.insert(file);
  // Its size is never assigned, and the page shows 0 Б.
  ShareItem unsized;
  unsized.id = "FileC_________________";
  unsized.name = "empty";
  unsized.path = box_.write("y.txt", "");
  items.insert(unsized);

  Response r = run(all_items_page("BrowseLink_____________", items, rt_.blocking()));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers, listing_headers(body(r)));
  EXPECT_EQ(body(r),
            page("Общие файлы",
                 "<h1>Общие файлы</h1>" + std::string(kPickHint) +
                     R"(<form method="get" action="/files">)"
                     R"(<input type="hidden" name="id" value="BrowseLink_____________"><ul>)"
                     R"(<li><input type="checkbox" name="sel" value="FolderA_______________" )"
                     R"(id="pick0" aria-label="выбрать Фото"><a class="n" )"
                     R"(href="/files?id=FolderA_______________">Фото/</a>)"
                     R"(<span class="s">2.0 КБ</span></li>)"
                     R"(<li><input type="checkbox" name="sel" value="FileC_________________" )"
                     R"(id="pick1" aria-label="выбрать empty"><a class="n" )"
                     R"(href="/files?id=FileC_________________">empty</a>)"
                     R"(<span class="s">0 Б</span></li>)"
                     R"(<li><input type="checkbox" name="sel" value="FileB_________________" )"
                     R"(id="pick2" aria-label="выбрать x&amp;y &quot;z&quot;.txt"><a class="n" )"
                     R"(href="/files?id=FileB_________________">x&amp;y &quot;z&quot;.txt</a>)"
                     R"(<span class="s">1.5 КБ</span></li>)" +
                     std::string(kFormEnd)));
}

TEST_F(Listing, SizeWalksOfOnePageShareOneBudget) {
  // Two folders of 6000 one-byte files: together more than the page's 10000.
  ShareItem item = folder_item("share", "S", "FolderA_______________");
  for (std::string_view dir : {"one", "two"}) {
    for (int i = 0; i < 6000; ++i)
      box_.write("share/" + std::string(dir) + "/" + std::to_string(i), "x");
  }
  box_.write("share/top.txt", "t");
  const std::vector<std::string> order = read_order(item.path);
  // Finds which of the two folders is reached first, as that one gets the full budget. There is a
  // match, since both folders exist beside top.txt.
  const std::string first =
      *std::find_if(order.begin(), order.end(), [](auto& n) { return n != "top.txt"; });

  // Keyed by name because the entries arrive sorted, not in the order they were measured.
  auto sizes = [](const ListingPage& p) {
    std::map<std::string, std::string> out;
    for (const ListingEntry& e : p.entries) out[e.name] = size_text(e.size);
    return out;
  };
  // The folder read first is measured in full, the other with what is left.
  const std::map<std::string, std::string> folder_sizes =
      sizes(build_folder_page(item, "", *open_in_item(item.path, "")));
  // 6000 bytes are 5.86 КБ, shown as 5.9. About 4000 files remain for the other folder, giving 3.9
  // КБ, and the ≥ marks a walk that stopped early.
  EXPECT_EQ(folder_sizes.at(first), "5.9 КБ");
  EXPECT_EQ(folder_sizes.at(first == "one" ? "two" : "one"), "≥ 3.9 КБ");
  EXPECT_EQ(folder_sizes.at("top.txt"), "1 Б");

  // On the page of all items the walks go in the order of the items.
  ShareItem one = folder_item("share/one", "one", "One___________________");
  ShareItem two = folder_item("share/two", "two", "Two___________________");
  ShareItem three = folder_item("share3", "three", "Three_________________");
  box_.write("share3/x", "x");
  // Sorted by name, "three" would come before "two" and still be measured. As the walks follow the
  // item order, "two" uses up the rest and "three" gets a word without a number, although it holds
  // a single byte.
  const std::map<std::string, std::string> item_sizes =
      sizes(build_all_items_page("BrowseLink_____________", {one, two, three}));
  EXPECT_EQ(item_sizes.at("one"), "5.9 КБ");
  EXPECT_EQ(item_sizes.at("two"), "≥ 3.9 КБ");
  EXPECT_EQ(item_sizes.at("three"), "много");
}

}  // namespace
}  // namespace oxlet
