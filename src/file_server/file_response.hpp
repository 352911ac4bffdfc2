#pragma once
// The answer for one file: the whole file or one byte range of it, as a
// download, counted on its shared item.
//
// A download counts once, by the answer that holds the file's last byte, once
// its client has taken it. Counting the answer that starts at the first byte
// instead counted a probe of "bytes=0-" and the first range of the same
// download twice.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "file_server/conditional.hpp"
#include "file_server/response.hpp"
#include "shares/item_root.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

// The name a download is saved under: the last component of `file` when it is
// UTF-8, otherwise "file".
std::string download_name(const std::filesystem::path& file);

// What a file request asks beyond its target.
struct FileAsk {
  bool head = false;                    // HEAD: the same answer, never counted
  std::optional<std::string> range;     // the first Range header
  std::optional<std::string> if_range;  // the first If-Range header
  Preconditions conditions;             // If-None-Match, If-Modified-Since
};

// Answers with `file` (opened by the routing, not a folder), a file of the
// shared item `item_id`. Anything but a regular file is ItemUnavailable.
// 200 and 206 carry the file's ETag and Last-Modified and Cache-Control:
// no-cache; a client whose copy is current (conditional.hpp) gets 304. A
// range is served only when If-Range, if sent, matches the validators, else
// the whole file. An unsatisfiable range is 416. One download is counted by
// the answer that holds the file's last byte, once it has sent all of its
// body and the client took it (`when_delivered`), so a resumed or split
// download counts once and a probe or a request broken off counts nothing;
// HEAD, 304 and 416 never count. The body is a FileBody of that very descriptor.
boost::asio::awaitable<Response> file_response(std::string item_id, OpenedEntry file, FileAsk ask,
                                               ShareItems& items);

}  // namespace oxlet
