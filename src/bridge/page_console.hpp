#pragma once
// The page's console errors and warnings in the app's own standard error: a
// script injected before the page's own that forwards console.error,
// console.warn, uncaught errors, failed resource loads and unhandled
// rejections, each with where it came from, and the line the window writes
// for each. WebKit itself copies console messages only to standard output,
// and only when told.

#include <optional>
#include <string>
#include <string_view>

namespace oxlet {

// The name of the script message handler the forwarding script posts to.
inline constexpr std::string_view kConsoleHandler = "oxletConsole";

// The user script, for the app's top frame at document start.
std::string console_user_script();

// The line (with its newline) for one posted message, such as
// "oxlet: page error: main.js:829: list_shares failed: ...", or nothing when
// the message is not one the script sends. Control characters become spaces
// and the text is cut at kConsoleLineMax bytes, so a page cannot forge or
// flood log lines.
std::optional<std::string> console_line(std::string_view posted);

inline constexpr size_t kConsoleLineMax = 4096;

}  // namespace oxlet
