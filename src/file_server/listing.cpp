#include "file_server/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "base/open_beneath.hpp"
#include "base/utf8.hpp"
#include "file_server/page_frame.hpp"
#include "shares/display_order.hpp"
#include "shares/relative_path.hpp"
#include "shares/size_text.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

std::string files_link(std::string_view encoded_id) {
  std::string link = "/files?id=";
  link += encoded_id;
  return link;
}

void append_escaped(std::string& out, std::string_view text) { out += html_escape(text); }

}  // namespace

ListingPage build_folder_page(const ShareItem& item, std::string_view rel, OpenedEntry folder) {
  ListingPage page;
  const std::string id_link = files_link(percent_encode_component(item.id));
  page.id = item.id;
  page.title = item.name;
  if (rel.empty()) {
    page.archive_link = id_link + "&zip=1";
  } else {
    page.title += " — ";
    page.title += rel;
    const std::string_view parent = parent_relative(rel);
    page.back_link = parent.empty() ? id_link : id_link + "&path=" + encode_path(parent);
    page.archive_link = id_link + "&path=" + encode_path(rel) + "&zip=1";
    page.path = std::string(rel);
  }

  // fdopendir takes the descriptor over; the copy stays for fstatat.
  UniqueFd listed(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listed) return page;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed.get()), ::closedir);
  if (!dir) return page;
  listed.release();

  // Opened when the first link or folder is met: a link may only lead where
  // the item itself would serve, and the size walks open below it.
  std::optional<ItemRoot> root;
  bool root_tried = false;
  const auto item_root = [&]() -> const ItemRoot* {
    if (!root_tried) {
      root = ItemRoot::open(item.path);
      root_tried = true;
    }
    return root ? &*root : nullptr;
  };

  std::uint64_t budget = kListingWalkBudget;
  size_t taken = 0;
  while (const dirent* ent = ::readdir(dir.get())) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (taken == kListingEntryLimit) {
      page.truncated = true;
      break;
    }
    ++taken;

    const fs::path path = folder.path / name;
    if (is_hidden_entry(path) || !is_valid_utf8(name)) continue;
    struct stat target {};
    if (::fstatat(folder.fd.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) continue;

    std::string relative = join_relative(rel, name);

    std::optional<OpenedEntry> linked;
    if (S_ISLNK(target.st_mode)) {
      linked = item_root() ? root->resolve(relative) : std::nullopt;
      if (!linked) continue;
      target = linked->status;
    }

    ListingEntry entry;
    entry.is_folder = S_ISDIR(target.st_mode);
    entry.href = id_link + "&path=" + encode_path(relative);
    if (entry.is_folder) {
      // From what the checks passed: the link's target as resolved, or the
      // folder opened below this one with no link followed.
      if (!linked) {
        auto opened =
            open_beneath(folder.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
        if (opened) linked = OpenedEntry{std::move(*opened), target, path, true};
      }
      if (linked && item_root()) {
        entry.size = walk_open_folder(*root, std::move(linked->fd), std::move(linked->path),
                                      relative, budget);
      }
    } else {
      entry.size.total = static_cast<std::uint64_t>(target.st_size > 0 ? target.st_size : 0);
    }
    entry.value = name;
    entry.name = std::move(name);
    page.entries.push_back(std::move(entry));
  }
  sort_for_display(
      page.entries, [](const ListingEntry& e) { return e.is_folder; },
      [](const ListingEntry& e) -> const std::string& { return e.name; });
  return page;
}

ListingPage build_all_items_page(std::string_view request_id, const std::vector<ShareItem>& items) {
  ListingPage page;
  page.title = "Общие файлы";
  page.id = std::string(request_id);
  page.entries.reserve(items.size());
  std::uint64_t budget = kListingWalkBudget;
  for (const ShareItem& item : items) {
    ListingEntry entry;
    entry.name = item.name;
    entry.href = files_link(percent_encode_component(item.id));
    entry.value = item.id;
    entry.is_folder = item.is_folder;
    if (item.is_folder) {
      entry.size = walk_folder(item.path, "", budget);
    } else {
      entry.size.total = item.size.value_or(0);
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

std::string render_listing(const ListingPage& page) {
  std::string out;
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
    out +=
        "<div class=\"hint\">Отметьте галочками то, что нужно скачать, и нажмите кнопку "
        "внизу.</div><form method=\"get\" action=\"/files\"><input type=\"hidden\" name=\"id\" "
        "value=\"";
    append_escaped(out, page.id);
    out += "\">";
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
      out += "\" id=\"pick";
      out += std::to_string(i);
      out += "\" aria-label=\"выбрать ";
      out += name;
      out += "\"><a class=\"n\" href=\"";
      append_escaped(out, entry.href);
      out += "\">";
      out += name;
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
  ListingPage page =
      co_await blocking.run([&] { return build_folder_page(item, rel, std::move(folder)); });
  co_return listing_answer(page);
}

boost::asio::awaitable<Response> all_items_page(std::string request_id, const ShareItems& items,
                                                BlockingPool& blocking) {
  // One copy of the items, taken before any file-system work.
  std::vector<ShareItem> snapshot = items.snapshot();
  ListingPage page =
      co_await blocking.run([&] { return build_all_items_page(request_id, snapshot); });
  co_return listing_answer(page);
}

}  // namespace oxlet
