// The application menu, the registry of translatable entries and the kinds' texts.

#include <array>

#include "menus/native_menus.h"
#include "tabs/tabs.h"

namespace tessaran::menus {

namespace {

// The first fifty texts in declaration order, then `sync.folders`.
const std::string& kind_string(NativeMenuItemKind kind, const i18n::NativeShellTranslations& c) {
  // The position in the array below is the kind number that build_app_menu passes and
  // is_template_kind tests. Inserting a text in the middle shifts every later kind, so those
  // numbers have to move with it.
  const auto& a = c.menus.app;
  const auto& f = c.menus.file;
  const auto& e = c.menus.edit;
  const auto& v = c.menus.view;
  const auto& w = c.menus.window;
  const auto& h = c.menus.help;
  const auto& t = c.tray;
  // The array holds pointers into the copy, so the reference returned stays valid after the array
  // is gone, for as long as the caller's copy lives.
  const std::array<const std::string*, 51> texts{&a.title,
                                                 &a.about,
                                                 &a.sendFeedback,
                                                 &a.checkForUpdates,
                                                 &a.preferences,
                                                 &a.services,
                                                 &a.hide,
                                                 &a.hideOthers,
                                                 &a.showAll,
                                                 &a.quit,
                                                 &f.title,
                                                 &f.newTab,
                                                 &f.reopenClosedTab,
                                                 &f.importMedia,
                                                 &f.openDownloadsFolder,
                                                 &f.closeTab,
                                                 &f.closeWindow,
                                                 &e.title,
                                                 &e.undo,
                                                 &e.redo,
                                                 &e.cut,
                                                 &e.copy,
                                                 &e.paste,
                                                 &e.selectAll,
                                                 &v.title,
                                                 &v.reloadTab,
                                                 &v.originalSize,
                                                 &v.zoomIn,
                                                 &v.zoomOut,
                                                 &v.fullScreen,
                                                 &v.assistant,
                                                 &v.inspectActiveTab,
                                                 &v.logWebviewDiagnostics,
                                                 &v.simulateOvernightIdle,
                                                 &v.simulateBlankTab,
                                                 &w.title,
                                                 &w.minimize,
                                                 &w.maximize,
                                                 &w.zoom,
                                                 &w.bringAllToFront,
                                                 &h.title,
                                                 &h.keyboardShortcuts,
                                                 &h.welcomeTour,
                                                 &h.exportLogs,
                                                 &t.open,
                                                 &t.preferences,
                                                 &t.checkForUpdates,
                                                 &t.sendFeedback,
                                                 &t.quit,
                                                 &c.recentDownloads.title,
                                                 &c.sync.folders};
  // A kind above the limit falls back to entry 0, the application title, instead of reading past
  // the array. The limit must not exceed 50, the last index here.
  return *texts[kind <= kMaxNativeMenuItemKind ? kind : 0];
}

// These kinds are the application title, about, hide and quit texts and the tray's quit text. They
// are the ones among the 51 that kTemplatedCopyTexts lists with {appName}. A kind missing here
// would show the raw placeholder to the user.
bool is_template_kind(NativeMenuItemKind kind) {
  return kind == 0 || kind == 1 || kind == 6 || kind == 9 || kind == 48;
}

const MenuHandle& add(NativeMenuRegistry& registry, NativeMenuEntryVariant variant, const MenuHandle& handle,
                      NativeMenuItemKind kind) {
  // Returns the same reference it was given, not the stored entry, so growth of the registry's
  // vector cannot invalidate it. When the argument is a temporary, the caller has to copy the
  // result within the same expression.
  registry.entries.push_back(NativeMenuEntry{variant, handle, kind});
  return handle;
}

// A submenu of these entries, in order.
Result<MenuHandle> assemble(std::string title, const std::vector<MenuHandle>& entries) {
  // Stops at the first entry that cannot be appended and returns that error, so the caller never
  // gets a half-filled submenu.
  auto submenu = MenuNode::submenu(std::move(title));
  for (const auto& entry : entries) {
    if (auto added = append(submenu, entry); !added) return propagate(added);
  }
  return submenu;
}

}  // namespace

// Replaces each occurrence in a single pass. Inserted text is not searched again, so a value that
// itself contains {appName} stays as it is. With "Quit {appName}" the key is found at 5, "Quit "
// and the value are appended, and the search goes on from 14, the end of the text.
std::string fill_template_placeholder(std::string_view text, std::string_view name, std::string_view value) {
  std::string key;
  // The two extra characters are the braces. They also keep the key from being empty, so the loop
  // below always advances.
  key.reserve(name.size() + 2);
  key += '{';
  key += name;
  key += '}';
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, from)) {
    out.append(text.substr(from, at - from));
    out.append(value);
    from = at + key.size();
  }
  // Without any match this appends the whole text unchanged.
  out.append(text.substr(from));
  return out;
}

std::string native_menu_item_text(NativeMenuItemKind kind, const i18n::NativeShellTranslations& copy,
                                  std::string_view product_name) {
  // Gives the label for a registered kind in the given copy. The product name plays a part only
  // for template kinds.
  const std::string& text = kind_string(kind, copy);
  return is_template_kind(kind) ? fill_template_placeholder(text, "appName", product_name) : text;
}

// The three register functions differ only in the variant they record with the handle. That
// variant has to match how the handle was made: own item, submenu or standard item.
const MenuHandle& register_menu_item(NativeMenuRegistry& registry, const MenuHandle& item, NativeMenuItemKind kind) {
  return add(registry, NativeMenuEntryVariant::Item, item, kind);
}
const MenuHandle& register_submenu(NativeMenuRegistry& registry, const MenuHandle& submenu, NativeMenuItemKind kind) {
  return add(registry, NativeMenuEntryVariant::Submenu, submenu, kind);
}
const MenuHandle& register_predefined_item(NativeMenuRegistry& registry, const MenuHandle& item,
                                           NativeMenuItemKind kind) {
  return add(registry, NativeMenuEntryVariant::Standard, item, kind);
}

// Builds the bar from the leaves upwards: items first, then the submenu that holds them, then the
// bar. Entries with a translatable text are also recorded in the registry with their kind;
// separators have no text and are left out. Any failure returns early, and the partly built menu
// is dropped.
Result<AppMenuBuild> build_app_menu(const framework::App& app) {
  // A local copy of the texts, so that the references into it below hold for the whole build.
  const i18n::NativeShellTranslations copy =
      i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>()).translations;
  const std::string product = tabs::app_product_name();
  const auto& m = copy.menus;
  AppMenuBuild out;
  auto& reg = out.registry;
  // The return type is deduced as a plain value, so the handle is copied before the temporary item
  // goes away. Returning a reference here would leave it dangling.
  auto item = [&](const char* id, const std::string& text, NativeMenuItemKind kind, std::string accelerator = {}) {
    return register_menu_item(reg, MenuNode::item(id, text, true, std::move(accelerator)), kind);
  };

  // The id is what handle_menu_event compares, and the number is the text's position in
  // kind_string. Text and number have to name the same entry: 11 is menus.file.newTab, so
  // native_menu_item_text gives this same label for kind 11.
  auto new_tab = item("new-tab", m.file.newTab, 11, "CmdOrCtrl+T");
  auto reopen = item("reopen-closed-tab", m.file.reopenClosedTab, 12, "CmdOrCtrl+Shift+T");
  auto close_tab = item("close-tab", m.file.closeTab, 15, "CmdOrCtrl+W");
  auto reload = item("reload-tab", m.view.reloadTab, 25, "CmdOrCtrl+R");
  auto original = item("view-original-size", m.view.originalSize, 26);
  auto zoom_in = item("view-zoom-in", m.view.zoomIn, 27);
  auto zoom_out = item("view-zoom-out", m.view.zoomOut, 28);
  auto import = item("import-image", m.file.importMedia, 13, "CmdOrCtrl+O");
  auto preferences = item("preferences", m.app.preferences, 4, "CmdOrCtrl+Comma");
  auto assistant = item("open-assistant", m.view.assistant, 30);
  auto shortcuts = item("keyboard-shortcuts", m.help.keyboardShortcuts, 41);
  auto tour = item("welcome-tour", m.help.welcomeTour, 42);
  auto updates = item("check-updates", m.app.checkForUpdates, 3);
  auto feedback = item("send-feedback", m.app.sendFeedback, 2);
  auto export_logs = item("export-logs", m.help.exportLogs, 43);
  auto close_window = item("close-window", m.file.closeWindow, 16, "CmdOrCtrl+Shift+W");

  // Built ahead of the File menu, which takes it as one of its entries.
  auto recent = recent_downloads_submenu(copy);
  if (!recent) return propagate(recent);
  register_submenu(reg, *recent, 49);
  auto downloads_folder = item("open-downloads-folder", m.file.openDownloadsFolder, 14, "CmdOrCtrl+Shift+J");

  // The label is filled in here because the raw text holds {appName}. Kind 9 is a template kind,
  // so a later lookup by kind fills it in the same way.
  auto quit = register_predefined_item(
      reg,
      MenuNode::standard(platform::StandardItem::Quit, fill_template_placeholder(m.app.quit, "appName", product),
                         "CmdOrCtrl+Q"),
      9);
  // Preferences and quit sit in this menu, and about goes under Help, as the bar has no
  // application menu of its own.
  auto file = assemble(m.file.title, {new_tab, reopen, MenuNode::separator(), import, MenuNode::separator(), *recent,
                                      downloads_folder, MenuNode::separator(), close_tab, close_window,
                                      MenuNode::separator(), preferences, MenuNode::separator(), quit});
  if (!file) return propagate(file);
  register_submenu(reg, *file, 10);

  // Undo, redo and select all are items with ids, which handle_menu_event routes to the focused
  // window. Cut, copy and paste are standard items and have no branch there.
  auto undo = item("edit-undo", m.edit.undo, 18);
  auto redo = item("edit-redo", m.edit.redo, 19);
  auto cut = register_predefined_item(reg, MenuNode::standard(platform::StandardItem::Cut, m.edit.cut), 20);
  auto copy_item = register_predefined_item(reg, MenuNode::standard(platform::StandardItem::Copy, m.edit.copy), 21);
  auto paste = register_predefined_item(reg, MenuNode::standard(platform::StandardItem::Paste, m.edit.paste), 22);
  auto select_all = item("edit-select-all", m.edit.selectAll, 23);
  auto edit = assemble(m.edit.title, {undo, redo, MenuNode::separator(), cut, copy_item, paste, select_all});
  if (!edit) return propagate(edit);
  register_submenu(reg, *edit, 17);

  // The diagnostic view texts, kinds 31 to 34, get no entry in this menu.
  std::vector<MenuHandle> view_entries{reload,   MenuNode::separator(), original, zoom_in,
                                       zoom_out, MenuNode::separator()};
  view_entries.push_back(
      register_predefined_item(reg, MenuNode::standard(platform::StandardItem::FullScreen, m.view.fullScreen), 29));
  view_entries.push_back(MenuNode::separator());
  view_entries.push_back(assistant);
  auto view = assemble(m.view.title, view_entries);
  if (!view) return propagate(view);
  register_submenu(reg, *view, 24);

  auto minimize =
      register_predefined_item(reg, MenuNode::standard(platform::StandardItem::Minimize, m.window.minimize), 36);
  auto maximize =
      register_predefined_item(reg, MenuNode::standard(platform::StandardItem::Maximize, m.window.maximize), 37);
  auto window = assemble(m.window.title, {minimize, maximize});
  if (!window) return propagate(window);
  register_submenu(reg, *window, 35);

  // The loop fixes the order File, Edit, View, Window. Help is appended after it and so comes
  // last.
  auto bar = MenuNode::menu();
  for (const auto& submenu : {*file, *edit, *view, *window}) {
    if (auto added = append(bar, submenu); !added) return propagate(added);
  }
  auto about =
      register_menu_item(reg, MenuNode::item("about", fill_template_placeholder(m.app.about, "appName", product)), 1);
  auto help = assemble(m.help.title, {shortcuts, tour, MenuNode::separator(), updates, feedback, export_logs,
                                      MenuNode::separator(), about});
  if (!help) return propagate(help);
  register_submenu(reg, *help, 40);
  if (auto added = append(bar, *help); !added) return propagate(added);

  // The two submenus are handed out beside the bar, so a caller can reach them without searching
  // it.
  out.menu_bar = bar;
  out.recent_downloads = *recent;
  out.file_menu = *file;
  return out;
}

}  // namespace tessaran::menus
