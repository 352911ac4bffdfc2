#pragma once
// The short plain-text refusals of the file server: each one's status and
// text, built in one place. Whoever finds a request wanting (the query
// decoders, the selection checks, the archive scan) returns one of these as
// it stands; the answer is made from it without touching either part.

#include <cstddef>
#include <string>
#include <string_view>

#include "file_server/response.hpp"

namespace oxlet {

// Limits of a selection and of an archive, used by the checks and formatted
// into their refusal texts.
inline constexpr std::size_t kMaxSelected = 200;
inline constexpr std::size_t kMaxDirEntriesRead = 200000;

// A plain-text refusal before it becomes an answer.
struct PlainRefusal {
  unsigned status = 0;
  std::string message;
};

// A plain-text answer: Content-Type text/plain; charset=utf-8, Content-Length,
// and the message as body without a trailing newline.
Response plain_error(unsigned status, std::string_view message);
Response plain_error(const PlainRefusal& refusal);

// The catalogue. {value} is a `sel` value (or an archive name), {name} a file
// or folder name; neither is escaped, the body is plain text.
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
PlainRefusal too_many_archive_downloads();                   // 503, every writer's place taken

}  // namespace refusal

}  // namespace oxlet
