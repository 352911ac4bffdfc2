#pragma once
// What the file server tells people whose link does not work: the HTML error
// pages, the short plain-text refusals, and the frame every HTML answer shares.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/zip_sizes.hpp"

namespace oxlet {

// One complete HTTP answer, independent of the HTTP library. `headers` holds
// every header to send, in sending order, Content-Length included.
struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The start of every HTML page, up to and including the opening title tag.
inline constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>";

// The style block shared by the error pages and the folder listings.
inline constexpr std::string_view kPageStyle =
    "<style>body{background:#0f1113;color:#e8e8e8;font:14px/1.5 "
    "system-ui,sans-serif;margin:0;padding:24px}h1{font-size:18px;margin:0 0 "
    "4px;overflow-wrap:anywhere}a{color:#5fd3c4;text-decoration:none}a:hover{text-decoration:"
    "underline}.hint{color:#8b949e;font-size:12px;margin:6px 0 0}ul{list-style:none;margin:16px "
    "0 0;padding:0}li{display:flex;gap:10px;align-items:baseline;padding:8px 0;border-top:1px "
    "solid #23272b}li input{flex:none;width:15px;height:15px;accent-color:#5fd3c4;cursor:pointer}"
    ".n{flex:1;min-width:0;overflow-wrap:anywhere}.s{color:#8b949e;font-size:12px;white-space:"
    "nowrap}.back{display:inline-block;margin-bottom:8px;color:#8b949e}.empty,.note{color:#"
    "8b949e;margin-top:16px}form{margin:0}.dl-all{display:none;margin-top:18px;padding:10px "
    "18px;border:0;border-radius:8px;background:#5fd3c4;color:#08211f;font:inherit;font-weight:"
    "600;cursor:pointer}form:has(input:checked) .dl-all{display:inline-block}@supports not "
    "selector(:has(*)){.dl-all{display:inline-block}}</style>";

// Content-Security-Policy of every HTML answer: no scripts or external
// resources, inline styles only, forms submit only to this server.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'self'";

enum class ErrorPageKind {
  IncompleteLink,
  LinkInactive,
  BrowserDisabled,
  ItemUnavailable,
  NotFound
};

struct ErrorPageTexts {
  std::string_view title;
  std::string_view text;
  std::string_view advice;
};

ErrorPageTexts error_page_texts(ErrorPageKind kind);

// Replaces & < > " ' by their entities; everything else, non-ASCII included,
// is copied unchanged. Safe in element text and in quoted attributes.
std::string html_escape(std::string_view text);

// The HTML page for `kind`: status 404, Content-Type, Content-Length,
// X-Content-Type-Options, Cache-Control: no-store, Content-Security-Policy.
HttpAnswer error_page(ErrorPageKind kind);

// A plain-text answer: Content-Type text/plain; charset=utf-8, Content-Length,
// and the message as body without a trailing newline.
HttpAnswer plain_error(unsigned status, std::string_view message);

// Limits of a selection and of an archive, used by the checks and formatted
// into their refusal texts.
inline constexpr std::size_t kMaxSelected = 200;
inline constexpr std::size_t kMaxDirEntriesRead = 200000;

// A plain-text refusal before it becomes an answer.
struct PlainRefusal {
  unsigned status = 0;
  std::string message;
};

HttpAnswer plain_error(const PlainRefusal& refusal);

// The catalogue of plain-text refusals. {value} is a `sel` value (or an
// archive name), {name} a file or folder name; neither is escaped, the body
// is plain text.
namespace refusal {

PlainRefusal bad_query(std::string_view reason);             // 400, a query key given twice
PlainRefusal selection_not_utf8();                           // 400
PlainRefusal too_many_selected();                            // 400, more than kMaxSelected
PlainRefusal selection_outside_folder();                     // 400, a selection sent for a file
PlainRefusal bad_selection(std::string_view value);          // 400
PlainRefusal unavailable(std::string_view value);            // 400
PlainRefusal unknown_selected_item(std::string_view value);  // 400
PlainRefusal is_folder(std::string_view name);               // 400
PlainRefusal file_too_large();                               // 413, a file of 4 GiB or more
PlainRefusal too_many_entries();                             // 413, more than kMaxArchiveEntries
PlainRefusal archive_too_large();                            // 413, estimated size 4 GiB or more
PlainRefusal too_many_dir_entries();                         // 413, more than kMaxDirEntriesRead
PlainRefusal file_unreadable(std::string_view name);         // 413

}  // namespace refusal

}  // namespace oxlet
