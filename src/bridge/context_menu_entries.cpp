/*
 * Picks the context menu's entries from the state of the clicked spot. The list is empty when
 * there is neither an editable field, a link nor a selection.
 */
#include "bridge/context_menu_entries.hpp"

namespace oxlet {

namespace {

constexpr MenuEntry kCopyLink{MenuAction::CopyLink, "Копировать ссылку"};
constexpr MenuEntry kCut{MenuAction::Cut, "Вырезать"};
constexpr MenuEntry kCopy{MenuAction::Copy, "Копировать"};
constexpr MenuEntry kPaste{MenuAction::Paste, "Вставить"};
constexpr MenuEntry kSelectAll{MenuAction::SelectAll, "Выделить всё"};

}  // namespace

std::vector<MenuEntry> context_menu_entries(const MenuContext& context) {
  // Must precede the plain editable case, which would offer cutting and pasting.
  if (context.editable && context.read_only) return {kCopy, kSelectAll};
  if (context.editable) return {kCut, kCopy, kPaste, kSelectAll};
  std::vector<MenuEntry> entries;
  if (context.link) entries.push_back(kCopyLink);
  if (context.selection) entries.push_back(kCopy);
  return entries;
}

}  // namespace oxlet
