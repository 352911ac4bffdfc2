// The table of every command the page can call. A command joins it when its
// behaviour is built, never before.

#include "core/dispatcher.hpp"
#include "core/saved_auth.hpp"
#include "core/sharing.hpp"
#include "core/tunnels.hpp"
#include "core/window_commands.hpp"

namespace oxlet {

namespace {

// Decoding follows this order, so when several arguments are bad the page hears about the first
// one listed. The range on localPort lets the handler narrow it to 16 bits without loss.
constexpr ArgSpec kStartTunnel[] = {
    {"id", ArgType::Text},
    {"domain", ArgType::Text},
    {"authtoken", ArgType::Text},
    {"subdomain", ArgType::Text},
    {"localPort", ArgType::Integer, 0, 65535},
};
constexpr ArgSpec kStopTunnel[] = {{"id", ArgType::Text}};
constexpr ArgSpec kStartShare[] = {
    {"paths", ArgType::TextArray},
    {"subdomain", ArgType::Text},
    {"domain", ArgType::Text},
    {"authtoken", ArgType::Text},
};
constexpr ArgSpec kRemoveShare[] = {{"id", ArgType::Text}};
constexpr ArgSpec kSetFileBrowser[] = {{"enabled", ArgType::Boolean}};
constexpr ArgSpec kSaveAuthtoken[] = {{"domain", ArgType::Text}, {"authtoken", ArgType::Text}};
// The upper bound is the largest unsigned 32-bit value, so a height that passes decoding fits in
// 32 bits.
constexpr ArgSpec kResizeWindow[] = {{"height", ArgType::Integer, 0, 4294967295}};
constexpr ArgSpec kCopyText[] = {{"text", ArgType::Text}};

// The handler's type decides where a command runs. The three authtoken functions have the same
// signature as a synchronous handler, so the InOrderHandler wrapper is what sends them to the
// in-order thread; a bare pointer would run them on the calling thread. Empty braces mean no
// declared arguments.
const Command kCommands[] = {
    {"start_tunnel", kStartTunnel, &start_tunnel},
    {"stop_tunnel", kStopTunnel, &stop_tunnel},
    {"list_tunnels", {}, &list_tunnels},
    {"start_share", kStartShare, &start_share},
    {"remove_share", kRemoveShare, &remove_share},
    {"list_shares", {}, &list_shares},
    {"share_counters", {}, &share_counters},
    {"set_file_browser", kSetFileBrowser, &set_file_browser},
    {"save_authtoken", kSaveAuthtoken, InOrderHandler{&save_authtoken}},
    {"load_authtoken", {}, InOrderHandler{&load_authtoken}},
    {"clear_authtoken", {}, InOrderHandler{&clear_authtoken}},
    {"resize_window", kResizeWindow, &resize_window},
    {"copy_text", kCopyText, &copy_text},
    {"pick_shared_files", {}, &pick_shared_files},
    {"pick_shared_folder", {}, &pick_shared_folder},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace oxlet
