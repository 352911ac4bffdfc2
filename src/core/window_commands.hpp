#pragma once
// The commands that reach the window itself: its height, the clipboard and
// the open panels.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>

#include "core/dispatcher.hpp"

namespace oxlet {

// The largest content height, in physical pixels, that resize_window passes on:
// window systems size windows in signed ints (GTK), so anything above is
// refused rather than wrapped.
inline constexpr std::uint32_t kMaxWindowHeight = std::numeric_limits<std::int32_t>::max();

// The rename message of a picked path that is not valid UTF-8.
inline constexpr std::string_view kPickedPathNotUtf8 =
    "имя или путь содержит символы, которые нельзя передать приложению — переименуйте файл";

CommandResult resize_window(App& app, const Args& args);
CommandResult copy_text(App& app, const Args& args);
boost::asio::awaitable<CommandResult> pick_shared_files(App& app, Args args);
boost::asio::awaitable<CommandResult> pick_shared_folder(App& app, Args args);

}  // namespace oxlet
