#pragma once
// What the file server tells people whose link does not work: the HTML error
// pages, in the frame of page_frame.hpp. The plain-text refusals are in
// refusal.hpp.

#include <string>
#include <string_view>

#include "file_server/response.hpp"

namespace oxlet {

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

// The HTML page for `kind`: status 404, Content-Type, Content-Length,
// X-Content-Type-Options, Cache-Control: no-store, Content-Security-Policy.
Response error_page(ErrorPageKind kind);

}  // namespace oxlet
