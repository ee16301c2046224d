#pragma once

// An app on the headless desktop with the main window, the translation state, the
// menu and locale commands and the native shell set up as setup does it.

#include <gtest/gtest.h>

#include "base/lifecycle.h"
#include "crash/report_once.h"
#include "framework_fixture.h"
#include "i18n/copy_state.h"
#include "menus/locale_apply.h"
#include "menus/menu_events.h"
#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"
#include "menus/popups.h"

namespace tessaran::menus::testing {

using framework::App;
using framework::Json;
using platform::headless::Op;

class MenusTest : public framework::testing::FrameworkTest {
 protected:
  void SetUp() override {
    reset_native_menu_guard_for_test();
    crash::reset_report_keys_for_test();
    set_sync_flag_reader({});
    set_menu_event_neighbours({});
    set_app_phase(AppPhase::Starting);
    access->grant("*", "main");
    ASSERT_TRUE(add_menu_commands(commands));
    ASSERT_TRUE(add_locale_commands(commands));
  }
  void TearDown() override {
    reset_native_menu_guard_for_test();
    set_sync_flag_reader({});
    set_menu_event_neighbours({});
  }

  // The app with `main` and the native shell; `before_shell` runs first.
  void start(const std::function<void(App&)>& before_shell = {}) {
    build([](framework::AppBuilder& builder) { builder.emplace_state<i18n::NativeCopyState>(); });
    open_window("main");
    if (before_shell) before_shell(*app);
    auto shell = setup_native_shell(*app);
    ASSERT_TRUE(shell) << shell.error();
    desktop.run_until_idle();
  }

  void listen(const char* event) { ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", event}}).ok); }
  // The payloads of the desktop actions `main` got so far.
  std::vector<std::string> desktop_actions() const {
    std::vector<std::string> out;
    for (const auto& event : desktop.delivered_events("main", "tessaran://desktop-action")) {
      out.push_back(event["payload"].get<std::string>());
    }
    return out;
  }

  // The menus as the desktop shows them once the changes of this turn were rendered.
  std::string tray_text() {
    desktop.run_until_idle();
    return desktop.tray_menu_text(std::string(kTrayId));
  }
  std::string app_menu_text() {
    desktop.run_until_idle();
    return desktop.app_menu_text();
  }
  NativeMenuHandles& handles() { return app->state<NativeMenuHandles>(); }
  // The application menu's Recent Downloads submenu, as text.
  std::string app_menu_recent() { return app->state<RecentDownloadsMenus>().app_submenu->to_platform().render_text(); }
  // A submenu of the app menu as the desktop shows it, by its title.
  std::string app_submenu_text(const std::string& title) {
    const std::string all = app_menu_text();
    const auto at = all.find(title + " >");
    if (at == std::string::npos) return {};
    std::string out;
    std::size_t line_start = all.find('\n', at) + 1;
    while (line_start < all.size() && all.compare(line_start, 2, "  ") == 0) {
      const auto end = all.find('\n', line_start);
      out += all.substr(line_start + 2, end - line_start - 1);
      line_start = end + 1;
    }
    return out;
  }

  static TabContextMenuRequest home_tab_request() {
    TabContextMenuRequest request;
    request.tab_id = "home";
    return request;
  }

  // A copy of the built-in texts with every leaf prefixed, under another locale.
  static i18n::NativeCopySnapshot french() {
    i18n::NativeCopySnapshot copy = i18n::native_translations_or_default(nullptr);
    copy.locale = "fr_FR";
    auto& t = copy.translations;
    t.menus.file.title = "Fichier";
    t.menus.file.newTab = "Nouvel onglet";
    t.menus.app.quit = "Quitter {appName}";
    t.tray.open = "Ouvrir Tessaran";
    t.tray.quit = "Quitter {appName}";
    t.recentDownloads.title = "Téléchargements récents";
    t.recentDownloads.empty = "Aucun téléchargement récent";
    t.sync.folders = "Dossiers synchronisés…";
    t.sync.status.base = "Synchro";
    t.windows.about = "À propos de {appName}";
    return copy;
  }
};

}  // namespace tessaran::menus::testing
