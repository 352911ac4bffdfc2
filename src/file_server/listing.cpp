/*
 * Builds the HTML pages that list a shared folder or all shared items. The coroutines at the end
 * run a build function on the blocking pool, since it reads folders and measures them, and then
 * pass the resulting ListingPage to listing_answer. render_listing works from that page alone and
 * touches no file. Optional fields of the page steer it: a link or path left unset is simply not
 * drawn. The size walks of one page share a single budget.
 */
#include "file_server/listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "file_server/page_frame.hpp"
#include "shares/display_order.hpp"
#include "shares/folder_reader.hpp"
#include "shares/relative_path.hpp"
#include "shares/size_text.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

// The link to the place `path` ("/"-separated, as the page names it; empty
// for the top) of the shared item or browse page `id`, or to its archive.
std::string files_link(std::string_view id, std::string_view path, bool zip) {
  // The id "k7" with the path "docs" and zip gives "/files?id=k7&path=docs&zip=1". The result is a
  // plain URL, not yet escaped for HTML; render_listing does that.
  std::string link = "/files?id=";
  link += percent_encode_component(id);
  if (!path.empty()) {
    link += "&path=";
    link += encode_path(path);
  }
  if (zip) link += "&zip=1";
  return link;
}

void append_escaped(std::string& out, std::string_view text) { out += html_escape(text); }

// The page of the folder `rel` of `item` without its entries: title, links
// and the form's hidden fields.
ListingPage folder_page_frame(const ShareItem& item, std::string_view rel) {
  ListingPage page;
  page.id = item.id;
  page.title = item.name;
  page.archive_link = files_link(item.id, rel, true);
  // At the top of the item there is nowhere to go back to, so back_link and path stay unset. Below
  // it, the item "Photos" at "2023" is titled "Photos — 2023".
  if (!rel.empty()) {
    page.title += " — ";
    page.title += rel;
    page.back_link = files_link(item.id, parent_relative(rel), false);
    page.path = std::string(rel);
  }
  return page;
}

// The row of `read`, an entry of a folder of `item`: a folder measured by a
// walk that takes from `budget`, from the descriptor the checks passed.
ListingEntry listing_entry(const ShareItem& item, FolderEntry read, const ItemRoot* root,
                           std::uint64_t& budget) {
  ListingEntry entry;
  entry.is_folder = S_ISDIR(read.status.st_mode);
  // Made before the walk below, which takes read.relative away by move.
  entry.href = files_link(item.id, read.relative, false);
  if (entry.is_folder) {
    // Without a descriptor or an item root the folder is still listed, but its size keeps its
    // initial value.
    if (read.fd && root) {
      entry.size = walk_open_folder(*root, std::move(read.fd), std::move(read.path),
                                    std::move(read.relative), budget);
    }
  } else {
    // st_size is signed; a negative value would turn into a huge unsigned one, so it is shown as
    // 0.
    entry.size.total =
        static_cast<std::uint64_t>(read.status.st_size > 0 ? read.status.st_size : 0);
  }
  // Copied before the name is moved out on the next line. The value is what the checkbox sends
  // back, the name is what the page shows.
  entry.value = read.name;
  entry.name = std::move(read.name);
  return entry;
}

}  // namespace

ListingPage build_folder_page(const ShareItem& item, std::string_view rel, OpenedEntry folder) {
  // Files whose names are not UTF-8 are left out like such folders; folders
  // are opened at once for their size walks.
  constexpr FolderReadOptions kListing{.files_with_any_name = false, .open_folders = true};
  ListingPage page = folder_page_frame(item, rel);
  // Links may only lead where the item itself would serve, and the size
  // walks open below it.
  const std::optional<ItemRoot> root = ItemRoot::open(item.path);
  // Null when the item could not be opened; the page is still built, but listing_entry then
  // measures no folder. Points into root, which therefore has to outlive the loop.
  const ItemRoot* const item_root = root ? &*root : nullptr;
  // The reader gets only the number of the descriptor; folder still owns it and keeps it open
  // until this function returns.
  FolderReader reader(item_root, folder.fd.get(), std::move(folder.path), std::string(rel),
                      kListing);
  std::uint64_t names_left = kListingEntryLimit;
  // One budget for the whole page, spent in reading order: a folder with a very large tree leaves
  // less for the folders read after it.
  std::uint64_t budget = kListingWalkBudget;
  while (std::optional<FolderEntry> read = reader.next(names_left)) {
    page.entries.push_back(listing_entry(item, std::move(*read), item_root, budget));
  }
  // Asked only after the loop, when the reader has either finished or given up.
  page.truncated = reader.stopped();
  // Sorted after reading, so the size budget and the entry limit follow the reader's order, not
  // the order shown.
  sort_for_display(
      page.entries, [](const ListingEntry& e) { return e.is_folder; },
      [](const ListingEntry& e) -> const std::string& { return e.name; });
  return page;
}

// Leaves back_link, archive_link and path unset, so the page has neither link and its form sends
// just the id and the selection. Items keep the order they are passed in.
ListingPage build_all_items_page(std::string_view request_id, const std::vector<ShareItem>& items) {
  ListingPage page;
  page.title = "Общие файлы";
  page.id = std::string(request_id);
  page.entries.reserve(items.size());
  std::uint64_t budget = kListingWalkBudget;
  for (const ShareItem& item : items) {
    ListingEntry entry;
    entry.name = item.name;
    entry.href = files_link(item.id, "", false);
    // Here a checkbox carries an item id, while on a folder page it carries an entry name; the
    // routing tells them apart by the id sent along.
    entry.value = item.id;
    entry.is_folder = item.is_folder;
    if (item.is_folder) {
      entry.size = walk_folder(item.path, "", budget);
    } else {
      // An item without a known size is shown with 0 bytes.
      entry.size.total = item.size.value_or(0);
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

// Texts and links taken from the page go through html_escape before they are appended, the links
// too, because the '&' between their parameters must be escaped inside an attribute.
std::string render_listing(const ListingPage& page) {
  std::string out;
  // A rough guess to avoid regrowth, not a limit: 100 entries reserve 23024 bytes.
  out.reserve(220 * page.entries.size() + 1024);
  out += kPageHead;
  append_escaped(out, page.title);
  out += "</title>";
  out += kPageStyle;
  out += "</head><body>";
  if (page.back_link) {
    out += "<a class=\"back\" href=\"";
    append_escaped(out, *page.back_link);
    out += "\">&larr; назад</a>";
  }
  out += "<h1>";
  append_escaped(out, page.title);
  out += "</h1>";
  if (page.archive_link) {
    out += "<div class=\"hint\"><a href=\"";
    append_escaped(out, *page.archive_link);
    out += "\">скачать эту папку одним архивом (.zip)</a></div>";
  }

  if (page.entries.empty()) {
    out += "<div class=\"empty\">Здесь нет файлов, доступных для скачивания.</div>";
  } else {
    // The form uses GET, so the browser itself builds a /files address from the hidden fields and
    // the ticked boxes, and the choice comes back through the same route as any link.
    out +=
        "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
        "внизу.</div><form method=\"get\" action=\"/files\"><input type=\"hidden\" name=\"id\" "
        "value=\"";
    append_escaped(out, page.id);
    out += "\">";
    // Names the subfolder the selected entries belong to; at the top of an item the id alone is
    // enough.
    if (page.path) {
      out += "<input type=\"hidden\" name=\"path\" value=\"";
      append_escaped(out, *page.path);
      out += "\">";
    }
    out += "<ul>";
    for (size_t i = 0; i < page.entries.size(); ++i) {
      const ListingEntry& entry = page.entries[i];
      const std::string name = html_escape(entry.name);
      out += "<li><input type=\"checkbox\" name=\"sel\" value=\"";
      append_escaped(out, entry.value);
      // Numbered by position, which keeps the element ids unique and free of characters from file
      // names.
      out += "\" id=\"pick";
      out += std::to_string(i);
      out += "\" aria-label=\"выбрать ";
      out += name;
      out += "\"><a class=\"n\" href=\"";
      append_escaped(out, entry.href);
      out += "\">";
      out += name;
      // The slash is only for the reader; the link and the checkbox value do not have it.
      if (entry.is_folder) out += '/';
      out += "</a><span class=\"s\">";
      append_escaped(out, size_text(entry.size));
      out += "</span></li>";
    }
    out += "</ul><button class=\"dl-all\" type=\"submit\">Скачать выбранное</button></form>";
    if (page.truncated) {
      out += "<div class=\"note\">Показаны первые ";
      out += std::to_string(kListingEntryLimit);
      out += " элементов — папка больше.</div>";
    }
  }
  out += "</body></html>";
  return out;
}

Response listing_answer(const ListingPage& page) {
  std::string body = render_listing(page);
  Response a;
  a.status = 200;
  // The body must still be in place here for its size; it is moved into the answer only
  // afterwards.
  a.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Length", std::to_string(body.size())},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
  };
  a.body = std::move(body);
  return a;
}

boost::asio::awaitable<Response> folder_listing(ShareItem item, std::string rel, OpenedEntry folder,
                                                BlockingPool& blocking) {
  // The lambda may capture by reference because the parameters live in the coroutine's frame,
  // which stays while this await is pending. folder is moved into the build, so it must not be
  // used afterwards.
  ListingPage page =
      co_await blocking.run([&] { return build_folder_page(item, rel, std::move(folder)); });
  co_return listing_answer(page);
}

boost::asio::awaitable<Response> all_items_page(std::string request_id, const ShareItems& items,
                                                BlockingPool& blocking) {
  // One copy of the items, taken before any file-system work.
  std::vector<ShareItem> snapshot = items.snapshot();
  // Works on the copy only, so items added or removed meanwhile do not affect the page being
  // built.
  ListingPage page =
      co_await blocking.run([&] { return build_all_items_page(request_id, snapshot); });
  co_return listing_answer(page);
}

}  // namespace oxlet
