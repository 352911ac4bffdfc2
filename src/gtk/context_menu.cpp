/*
 * Rebuilds WebKit's menu in place when it is about to open. The hit test and WebKit's own Paste
 * item are read into a MenuContext, context_menu_entries picks the entries from it, and these
 * replace the old items. Editing entries run WebKit's stock actions; the link entry activates a
 * GAction that carries the address and ends in copy_text. Both signal handlers share one
 * heap-allocated MenuState per attached view.
 */
#include "gtk/context_menu.hpp"

#include <string_view>

#include "base/fault.hpp"
#include "bridge/context_menu_entries.hpp"

namespace oxlet {

namespace {

struct MenuState {
  std::function<void(const std::string&)> copy_text;
  GSimpleAction* copy_link = nullptr;
};

WebKitContextMenuAction stock_action(MenuAction action) {
  switch (action) {
    case MenuAction::Cut:
      return WEBKIT_CONTEXT_MENU_ACTION_CUT;
    case MenuAction::Copy:
      return WEBKIT_CONTEXT_MENU_ACTION_COPY;
    case MenuAction::Paste:
      return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    case MenuAction::SelectAll:
      return WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
    case MenuAction::CopyLink:
      // Has no stock counterpart, so on_context_menu must branch on it before calling here;
      // otherwise the app ends in fatal.
      break;
  }
  fatal("a context menu action without a stock action");
}

void on_copy_link(GSimpleAction*, GVariant* uri, gpointer state) {
  static_cast<MenuState*>(state)->copy_text(g_variant_get_string(uri, nullptr));
}

// The hit test calls every text field editable, read-only ones too; WebKit's
// own menu enables Paste only where the field takes input.
bool offers_paste(WebKitContextMenu* menu) {
  for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_PASTE) {
      continue;
    }
    GAction* action = webkit_context_menu_item_get_gaction(item);
    return action && g_action_get_enabled(action);
  }
  return false;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult* hit, gpointer p) {
  auto* state = static_cast<MenuState*>(p);
  MenuContext context;
  context.link = webkit_hit_test_result_context_is_link(hit);
  context.editable = webkit_hit_test_result_context_is_editable(hit);
  // Must be read before remove_all below takes the Paste item away. A read-only field gives
  // editable true and Paste disabled, so read_only is true; a menu with no Paste item counts the
  // same.
  context.read_only = context.editable && !offers_paste(menu);
  context.selection = webkit_hit_test_result_context_is_selection(hit);
  const char* uri = context.link ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
  // A link without an address is treated as no link, because g_variant_new_string below needs a
  // non-null string.
  if (!uri) context.link = false;

  const auto entries = context_menu_entries(context);
  // TRUE: WebKit shows nothing.
  if (entries.empty()) return TRUE;
  webkit_context_menu_remove_all(menu);
  for (const MenuEntry& entry : entries) {
    const std::string label(entry.label);
    WebKitContextMenuItem* item =
        entry.action == MenuAction::CopyLink
            ? webkit_context_menu_item_new_from_gaction(G_ACTION(state->copy_link), label.c_str(),
                                                        g_variant_new_string(uri))
            : webkit_context_menu_item_new_from_stock_action_with_label(stock_action(entry.action),
                                                                        label.c_str());
    webkit_context_menu_append(menu, item);
  }
  return FALSE;
}

}  // namespace

void attach_context_menu(WebKitWebView* view, std::function<void(const std::string&)> copy_text) {
  auto* state = new MenuState{std::move(copy_text), nullptr};
  state->copy_link = g_simple_action_new("copy-link", G_VARIANT_TYPE_STRING);
  g_signal_connect(state->copy_link, "activate", G_CALLBACK(on_copy_link), state);
  // The state belongs to this connection: the destroy notify frees it when the handler is
  // disconnected, at the latest when the view is finalized.
  g_signal_connect_data(
      view, "context-menu", G_CALLBACK(on_context_menu), state,
      [](gpointer p, GClosure*) {
        auto* s = static_cast<MenuState*>(p);
        g_object_unref(s->copy_link);
        delete s;
      },
      GConnectFlags(0));
}

}  // namespace oxlet
