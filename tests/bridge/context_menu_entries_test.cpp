/*
 * Checks which context menu entries are offered for what was clicked, and in which order. One test
 * compares the visible labels for combinations of link, editable, read_only and selection; the
 * other ties positions in the list to their actions, so a label and its action cannot drift apart
 * unnoticed.
 */
#include "bridge/context_menu_entries.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oxlet {
namespace {

// Joins the labels in menu order, so one string comparison covers content, order and number. No
// entries give an empty string.
std::string labels(const MenuContext& context) {
  std::string out;
  for (const MenuEntry& entry : context_menu_entries(context)) {
    if (!out.empty()) out += " | ";
    out += entry.label;
  }
  return out;
}

TEST(ContextMenuEntries, OnlyWhatWorksHere) {
  // Designated initializers name only the flags that matter; the others keep their defaults. In an
  // editable field a selection changes nothing: the same four entries are expected with and
  // without it.
  struct Case {
    MenuContext context;
    std::string expected;
  } cases[] = {
      // An empty part of the page: no menu, so no Reload.
      {{}, ""},
      {{.link = true}, "Копировать ссылку"},
      {{.selection = true}, "Копировать"},
      {{.link = true, .selection = true}, "Копировать ссылку | Копировать"},
      {{.editable = true}, "Вырезать | Копировать | Вставить | Выделить всё"},
      {{.editable = true, .selection = true}, "Вырезать | Копировать | Вставить | Выделить всё"},
      // A read-only field: nothing to cut or paste.
      {{.editable = true, .read_only = true}, "Копировать | Выделить всё"},
      {{.editable = true, .read_only = true, .selection = true}, "Копировать | Выделить всё"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels(c.context), c.expected)
        << c.context.link << c.context.editable << c.context.read_only << c.context.selection;
  }
}

TEST(ContextMenuEntries, ActionsMatchTheirLabels) {
  auto entries = context_menu_entries({.editable = true});
  // ASSERT, not EXPECT: a shorter list must end the test before it is indexed.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].action, MenuAction::Cut);
  EXPECT_EQ(entries[1].action, MenuAction::Copy);
  EXPECT_EQ(entries[2].action, MenuAction::Paste);
  EXPECT_EQ(entries[3].action, MenuAction::SelectAll);
  EXPECT_EQ(context_menu_entries({.link = true})[0].action, MenuAction::CopyLink);
  auto read_only = context_menu_entries({.editable = true, .read_only = true});
  ASSERT_EQ(read_only.size(), 2u);
  EXPECT_EQ(read_only[0].action, MenuAction::Copy);
  EXPECT_EQ(read_only[1].action, MenuAction::SelectAll);
}

}  // namespace
}  // namespace oxlet
