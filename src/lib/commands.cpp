// The table of every command the page can call. A command joins it when its
// behaviour is built, never before.

#include "lib/dispatcher.hpp"
#include "lib/saved_auth.hpp"

namespace oxlet {

namespace {

constexpr ArgSpec kSaveAuthtoken[] = {{"domain", ArgType::Text}, {"authtoken", ArgType::Text}};

const Command kCommands[] = {
    {"save_authtoken", kSaveAuthtoken, &save_authtoken},
    {"load_authtoken", {}, &load_authtoken},
    {"clear_authtoken", {}, &clear_authtoken},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

}  // namespace oxlet
