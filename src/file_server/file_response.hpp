#pragma once
// The answer for one file: the whole file or one byte range of it, as a
// download, counted on its shared item.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>

#include "file_server/response.hpp"
#include "shares/item_root.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

// The name a download is saved under: the last component of `file` when it is
// UTF-8, otherwise "file".
std::string download_name(const std::filesystem::path& file);

// Answers with `file` (opened by the routing, not a folder), a file of the
// shared item `item_id`. `range` is the first Range header, if any. Anything
// but a regular file is ItemUnavailable. An unsatisfiable range is 416 and
// not counted; every other answer counts one download before its first byte,
// HEAD and 206 included. The body is a FileBody of that very descriptor.
boost::asio::awaitable<Response> file_response(std::string item_id, OpenedEntry file,
                                               std::optional<std::string> range, ShareItems& items);

}  // namespace oxlet
