#pragma once
// What the web view's context menu offers: only what works in this window,
// in Russian. No navigation, no new windows, no downloads, no inspector: the
// page is one screen, and a reload would lose its rows.

#include <string_view>
#include <vector>

namespace oxlet {

// Where the pointer was: a backend reads it from its hit test.
struct MenuContext {
  bool link = false;
  bool editable = false;
  // An editable place that takes no input (a read-only field): what it holds
  // can be selected and copied, nothing cut or pasted.
  bool read_only = false;
  bool selection = false;
};

enum class MenuAction { CopyLink, Cut, Copy, Paste, SelectAll };

struct MenuEntry {
  MenuAction action;
  std::string_view label;
};

// The entries in order; none means no menu at all.
std::vector<MenuEntry> context_menu_entries(const MenuContext& context);

}  // namespace oxlet
