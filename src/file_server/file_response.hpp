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

#include "file_server/range.hpp"
#include "file_server/response.hpp"
#include "shares/item_root.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

// The name a download is saved under: the last component of `file` when it is
// UTF-8, otherwise "file".
std::string download_name(const std::filesystem::path& file);

// Answers with `file` (opened by the routing, not a folder), a file of the
// shared item `item_id`. Anything but a regular file is ItemUnavailable.
// 200 and 206 carry the file's ETag and Last-Modified and Cache-Control:
// no-cache; a client whose copy is current (conditional.hpp) gets 304; the
// rest is ranged_answer's 200, 206 or 416 (range.hpp). One download is counted by
// the answer that holds the file's last byte, once it has sent all of its
// body and the client took it (`when_delivered`), so a resumed or split
// download counts once and a probe or a request broken off counts nothing;
// HEAD, 304 and 416 never count. The body is a FileBody of that very descriptor.
boost::asio::awaitable<Response> file_response(std::string item_id, OpenedEntry file,
                                               DownloadAsk ask, ShareItems& items);

}  // namespace oxlet
