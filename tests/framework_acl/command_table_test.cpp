/*
 * Checks the table that describes the app's commands: what each is called, how it runs and which
 * arguments it takes. The tests walk the whole table for rules that hold for every entry, and look
 * up single commands by name to pin their exact details. Names are also compared with the
 * permission list, since a command is only of use if a capability can grant it. The totals are
 * written out as numbers, so adding, removing or moving a command means changing them here too.
 */
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/acl_tables.h"
#include "config/command_table.h"

namespace tessaran::config {
namespace {

// Lookup must return the table's own entry and not a copy, as the addresses are compared. A
// repeated name shows up as an insert that adds nothing.
TEST(CommandTable, NamesAreUniqueAndMatchThePermissions) {
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    SCOPED_TRACE(std::string(spec.name));
    EXPECT_TRUE(names.insert(std::string(spec.name)).second);
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  EXPECT_EQ(names.size(), 118u);
  // Every command has allow-/deny- permissions; two more names have permissions only.
  const auto acl = acl_command_names();
  // 118 commands plus the 2 names that have permissions only.
  EXPECT_EQ(acl.size(), 120u);
  std::set<std::string> extra;
  // std::set_difference needs both ranges sorted alike. `names` is sorted as a set, so the
  // permission names must arrive in ascending order as well.
  std::set_difference(acl.begin(), acl.end(), names.begin(), names.end(), std::inserter(extra, extra.end()));
  EXPECT_EQ(extra, (std::set<std::string>{"read_shell_log", "send_product_shortcut"}));
}

// Lookup neither trims, folds case nor accepts a prefix. It also knows nothing of plugin keys, nor
// of `read_shell_log`, which has permissions but no entry in the table.
TEST(CommandTable, LookupIsExact) {
  EXPECT_NE(find_command("sync_add_link"), nullptr);
  for (const char* name : {"Sync_add_link", "sync_add_link ", " sync_add_link", "sync_add_lin", "sync_add_link\n", "",
                           "plugin:window|close", "read_shell_log"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
  }
}

TEST(CommandTable, RunModesAndFamilies) {
  std::map<RunMode, int> modes;
  int background = 0;
  std::map<Family, int> families;
  for (const auto& spec : command_table()) {
    ++modes[spec.mode];
    families[spec.family]++;
    if (spec.starts_background) {
      ++background;
      // Only a command that runs on the main thread may carry this flag.
      EXPECT_EQ(spec.mode, RunMode::MainThread) << spec.name;
    }
  }
  // The three modes add up to the whole table: 76 + 8 + 34 = 118.
  EXPECT_EQ(modes[RunMode::MainThread], 76);
  EXPECT_EQ(modes[RunMode::Dispatcher], 8);
  EXPECT_EQ(modes[RunMode::Task], 34);
  EXPECT_EQ(background, 2);
  EXPECT_EQ(families[Family::Sync], 30);
  // Eight names against a count of 8 above, so this is the complete list of Dispatcher commands.
  for (const char* name :
       {"toggle_tessaran_agent", "show_tab_context_menu", "forward_shell_event_to_braze", "set_managed_webview_bounds",
        "get_webview_diagnostics", "show_app_menu", "show_link_context_menu", "start_auth_callback"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(find_command(name), nullptr);
    EXPECT_EQ(find_command(name)->mode, RunMode::Dispatcher);
  }
}

TEST(CommandTable, ArgumentsInDecodingOrder) {
  struct Row {
    const char* command;
    // Payload key, kind, and whether the argument may be left out. An empty key marks an argument
    // that isn't read from the payload by name.
    std::vector<std::tuple<std::string_view, ArgKind, bool>> args;
  };
  const Row rows[] = {
      {"sync_add_link",
       {{"", ArgKind::AppHandle, false},
        {"folderReference", ArgKind::Text, false},
        {"folderName", ArgKind::Text, false},
        {"projectReference", ArgKind::Text, false},
        {"projectName", ArgKind::Text, false},
        {"localParentPath", ArgKind::Text, false},
        {"recursive", ArgKind::Boolean, false},
        {"filters", ArgKind::Object, true},
        {"maxBytes", ArgKind::WholeU64, true},
        {"allowExisting", ArgKind::Boolean, true}}},
      {"probe_tab_webviews",
       {{"", ArgKind::AppHandle, false}, {"labels", ArgKind::TextList, false}, {"nonce", ArgKind::WholeU32, false}}},
      {"preview_notification_sound", {{"sound", ArgKind::JsonValue, false}, {"volume", ArgKind::WholeU8, false}}},
      {"start_auth_callback",
       {{"", ArgKind::AppHandle, false},
        {"callbackState", ArgKind::ManagedState, false},
        {"expectedState", ArgKind::Text, false}}},
      {"read_local_image", {{"state", ArgKind::ManagedState, false}, {"id", ArgKind::Text, false}}},
      {"toggle_window_maximize", {{"", ArgKind::CallingWindow, false}}},
      {"get_system_memory_status", {}},
      {"forward_shell_event_to_braze",
       {{"", ArgKind::AppHandle, false}, {"name", ArgKind::Text, false}, {"properties", ArgKind::JsonObject, true}}},
      {"set_recent_downloads_menu", {{"", ArgKind::AppHandle, false}, {"items", ArgKind::ObjectList, false}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const auto* spec = find_command(row.command);
    ASSERT_NE(spec, nullptr);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(spec->args().size(), row.args.size());
    for (size_t i = 0; i < row.args.size(); ++i) {
      EXPECT_EQ(spec->args()[i].key, std::get<0>(row.args[i]));
      EXPECT_EQ(spec->args()[i].kind, std::get<1>(row.args[i]));
      EXPECT_EQ(spec->args()[i].optional, std::get<2>(row.args[i]));
    }
  }
  const auto* menu = find_command("show_tab_context_menu");
  // Fifteen arguments put the last one at index 14, which is read next.
  ASSERT_EQ(menu->args().size(), 15u);
  EXPECT_EQ(menu->args()[14].key, "customColor");
  EXPECT_TRUE(menu->args()[14].optional);
  EXPECT_EQ(find_command("start_auth_callback")->args()[1].type, "AuthCallbackState");
}

TEST(CommandTable, EveryPayloadKeyIsCamelCaseAndEveryRecordNamed) {
  for (const auto& spec : command_table()) {
    for (const auto& arg : spec.args()) {
      SCOPED_TRACE(fmt::format("{} {}", spec.name, arg.key));
      // These two kinds have no payload key, so the naming rules below don't apply to them.
      if (arg.kind == ArgKind::AppHandle || arg.kind == ArgKind::CallingWindow) {
        EXPECT_TRUE(arg.key.empty());
        continue;
      }
      // Stops here on an empty key, since front() on an empty view is undefined.
      ASSERT_FALSE(arg.key.empty());
      EXPECT_TRUE(arg.key.front() >= 'a' && arg.key.front() <= 'z');
      EXPECT_EQ(arg.key.find('_'), std::string_view::npos);
      const bool needs_type =
          arg.kind == ArgKind::Object || arg.kind == ArgKind::ObjectList || arg.kind == ArgKind::ManagedState;
      // The rule runs both ways: these three kinds must name a type, and any other kind must leave
      // it empty. JsonObject and JsonValue therefore carry none.
      EXPECT_EQ(!arg.type.empty(), needs_type);
    }
  }
}

}  // namespace
}  // namespace tessaran::config
