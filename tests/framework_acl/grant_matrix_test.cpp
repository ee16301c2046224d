// The access-control matrix of the shipped capabilities: which webview, on which
// page, may call which command. The expected grants are written out here from the
// product's permission lists, independently of the capability files.
#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/acl_tables.h"
#include "config/command_table.h"

namespace tessaran {
namespace {

using Set = std::set<std::string>;

// Splits on any whitespace, so the line breaks in the lists below don't matter, and puts the
// prefix before each word: `plugin:app|` with `name version` gives `plugin:app|name` and
// `plugin:app|version`. A word listed twice is kept once.
Set words(std::string_view prefix, const char* list) {
  Set out;
  std::istringstream in(list);
  std::string w;
  while (in >> w) out.insert(std::string(prefix) + w);
  return out;
}
// Takes the left set by value, so joining constants never changes them. Overlaps count once, which
// matters for the sizes checked below.
Set operator+(Set a, const Set& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Who holds each app command's allow permission.
const Set kMainOnly = words("", R"(cancel_media_export clear_intents_credentials complete_onboarding
  create_desktop_overlay create_tab_webview debug_simulate_blank_tab debug_simulate_overnight_idle
  dismiss_tessaran_overlay fetch_tessaran_avatar fetch_tessaran_user_summary freeze_onboarding_checklist
  get_onboarding_heroes get_onboarding_status get_system_memory_status get_updater_install_location
  get_webview_diagnostics go_back_tab_webview is_window_maximized list_upload_folders list_upload_projects
  load_shell_settings_snapshot navigate_tab_webview open_creation_in_tab open_feedback_window
  open_notification_preferences open_recent_download open_tab_devtools prefetch_onboarding_heroes
  probe_tab_webviews raise_desktop_overlay record_onboarding_progress recover_tab_webview reload_tab_webview
  reload_widgets report_blank_tab retry_media_export save_shell_settings_snapshot send_edit_history
  send_edit_selection send_paste_without_connections send_product_shortcut set_interface_scale
  set_keep_running_in_tray set_managed_webview_bounds set_onboarding_checklist_view set_recent_downloads_menu
  set_shell_locale set_tray_icon_visible set_window_theme show_app_menu show_link_context_menu
  show_tab_context_menu start_auth_callback stop_auth_callback sync_intents_credentials sync_open_window
  sync_push_file_state sync_push_web_state sync_set_uploads_enabled tab_webview_can_go_back
  take_pending_job_result_opens take_pending_local_design_opens take_pending_local_image_opens
  toggle_tessaran_agent toggle_tessaran_notifications toggle_tessaran_spotlight toggle_tessaran_user_menu
  toggle_window_maximize upload_local_image_to_project verify_tessaran_session)");
// Fifteen commands that count towards both the 90 of `main` and the 43 of `preferences`; a change
// here moves both totals.
const Set kMainAndPreferences = words("", R"(cancel_media_export_install get_download_directory
  get_media_export_state get_media_export_tools_size get_notification_preferences get_notification_readiness
  install_media_export_tools open_notification_settings pick_download_directory remove_media_export_tools
  set_download_directory sync_get_state sync_open_local_path sync_set_flag_enabled sync_wake_folder)");
const Set kPreferencesOnly = words("", R"(preview_notification_sound set_download_ask_each_time
  set_notification_preferences sync_add_link sync_clear_activity_errors sync_estimate_selection sync_get_activity
  sync_list_project_tags sync_list_remote_folders sync_list_remote_projects sync_local_folder_size sync_move_link
  sync_open_creation_in_app sync_open_folder_in_app sync_pick_local_folder sync_remove_link sync_restore_missing
  sync_resync_link sync_set_link_filters sync_set_link_max_bytes sync_set_link_paused sync_suggested_local_parent
  sync_take_pending_add_folder take_pending_settings_pane test_generation_notification)");
// Only the set for `main` is built from this constant. The row for `feedback` spells the same two
// names out again, so a change has to be made in both places.
const Set kMainAndFeedback = words("", "log_shell_debug open_external_url");
// About and Feedback name the display backend; Preferences says when there is no tray.
const Set kDesktopSession = words("", "get_desktop_session");
// `feedback` and `about` hold this command too, but their rows write it out by hand. The overlay
// doesn't have it.
const Set kShellWindows = words("", "collect_audit_event");
const Set kBraze = words("", "forward_shell_event_to_braze");
// `main` may pick local media but not read a local image, so it gets this set and not the one for
// tabs.
const Set kPick = words("", "pick_and_queue_local_media");
const Set kTabApp = words("", "read_local_image pick_and_queue_local_media");

// The plugin keys of `default`.
const Set kDefaultPlugins =
    words("plugin:app|",
          "bundle_type identifier name register_listener remove_listener supports_multiple_windows "
          "version framework_version") +
    words("plugin:event|", "emit emit_to listen unlisten") +
    words("plugin:image|", "from_bytes from_path new rgba size") +
    words("plugin:menu|",
          "append create_default get insert is_checked is_enabled items new popup prepend remove "
          "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
          "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text") +
    words("plugin:path|", "basename dirname extname is_absolute join normalize resolve resolve_directory") +
    words("plugin:resources|", "close") +
    words("plugin:tray|",
          "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
          "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible") +
    words("plugin:webview|",
          "create_webview get_all_webviews internal_toggle_devtools set_webview_focus "
          "webview_close webview_hide webview_position webview_show webview_size") +
    words("plugin:window|",
          "activity_name available_monitors close current_monitor cursor_position get_all_windows "
          "hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
          "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
          "is_minimizable is_minimized is_resizable is_visible minimize monitor_from_point "
          "outer_position outer_size primary_monitor scale_factor scene_identifier set_focus show "
          "start_dragging start_resize_dragging theme title toggle_maximize") +
    words("plugin:", "deep-link|get_current process|restart updater|check updater|download_and_install");
// Must stay above the sets that follow: constants in one source file are initialised from top to
// bottom, and three of those sets copy this one.
const Set kProbe = words("plugin:notification|", "is_permission_granted");
// Shared by `feedback` and `about`. They can listen to events but not emit them, and can close
// their window but not hide it.
const Set kSecondaryPlugins = words("plugin:app|", "name version framework_version") +
                              words("plugin:window|", "close show set_focus") + words("plugin:event|", "listen") +
                              kProbe;
// Not simply a larger version of the secondary set: it adds emitting, autostart and is_visible,
// but leaves out framework_version.
const Set kPreferencesPlugins = words("plugin:app|", "name version") +
                                words("plugin:window|", "close show set_focus is_visible") +
                                words("plugin:event|", "listen unlisten emit emit_to") +
                                words("plugin:autostart|", "enable disable is_enabled") + kProbe;
// emit_to without emit: the overlay may address a target but not broadcast.
const Set kOverlayPlugins = words("plugin:event|", "listen unlisten emit_to") + kProbe;
// Tabs may ask for permission and notify, where the shell windows may only ask whether permission
// was given.
const Set kTabPlugins = words("plugin:notification|", "is_permission_granted request_permission notify");

// GoogleTest builds a new fixture for each test, so every test starts from its own authority with
// the built-in and the runtime capabilities in force, and what one test adds can't reach another.
class GrantMatrix : public ::testing::Test {
 protected:
  // The runtime texts can only be added once the authority exists. A failed ASSERT here keeps the
  // test body from running, so the tests can use the pointer without checking it.
  void SetUp() override {
    auto built = config::build_authority();
    ASSERT_TRUE(built) << built.error();
    authority_ = std::move(*built);
    // As setup adds them in a local run: a loopback API base keeps every text as built.
    for (const auto& text : config::runtime_capabilities_for("http://127.0.0.1:8080")) {
      auto added = authority_->add_capability(text);
      ASSERT_TRUE(added) << added.error();
    }
  }

  // Lists everything a label may call on a page. The word `local` stands for the shell's own
  // pages; anything else is taken as a remote URL. The window label is left empty, so only grants
  // by webview label count. Returning a set makes the comparison independent of order.
  Set allowed(std::string_view label, std::string_view page) const {
    const bool local = page == "local";
    auto keys = authority_->allowed_commands(
        {.webview_label = label, .window_label = "", .local_page = local, .page_url = local ? "" : page});
    return Set(keys.begin(), keys.end());
  }

  // Null until SetUp has built it.
  std::unique_ptr<acl::Authority> authority_;
};

// The text goes straight after the host, so it can begin with a port as well as a path:
// `:8443/app` gives the product host on port 8443. Taking the host from the configuration keeps
// the expected pages in step with it.
std::string product(std::string_view path) { return fmt::format("https://{}{}", config::product_web_host(), path); }

// Compares complete sets, so a grant too many fails just like one that is missing. Labels that
// should have nothing are listed as well, to catch a pattern that matches more than it should.
TEST_F(GrantMatrix, EveryLabelOnEveryPageGetsExactlyItsGrants) {
  const Set main_app = kMainOnly + kMainAndPreferences + kMainAndFeedback + kShellWindows + kBraze + kPick;
  const Set preferences_app = kMainAndPreferences + kPreferencesOnly + kShellWindows + kBraze + kDesktopSession;
  // Guards the lists written by hand, where a lost or doubled word would otherwise go unnoticed
  // until a comparison fails: 70 + 15 + 2 + 1 + 1 + 1 = 90.
  ASSERT_EQ(main_app.size(), 90u);
  // 15 shared, 25 of its own, and one each for audit events, Braze and the desktop session make
  // 43.
  ASSERT_EQ(preferences_app.size(), 43u);
  // By plugin, in the order written: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 9 + 36, and the last 4 that
  // share the bare prefix.
  ASSERT_EQ(kDefaultPlugins.size(), 109u);

  // The query and fragment are there on purpose: they must not keep the page from matching the
  // product's URL pattern.
  const std::string product_page = product("/app/projects?tab=1#top");
  const std::vector<std::string> remote_pages = {
      product_page,
      product(":8443/app"),                                      // the product host on another port
      fmt::format("http://{}/app", config::product_web_host()),  // the product host without TLS
      "https://other.example/app",
      "http://localhost:3000/",
      "http://127.0.0.1:5173/",
      "https://localhost/",
      "http://[::1]:3000/",
  };
  const auto loopback = [](const std::string& page) {
    return page == "http://localhost:3000/" || page == "http://127.0.0.1:5173/";
  };

  struct Label {
    const char* label;
    Set local;  // grants on the shell's own pages; no shell window has remote grants
  };
  // The near misses at the end show that labels match exactly: upper case, a trailing space, an
  // empty label, and `tabs`, `tab` and `homes`, which differ from real tab labels by a character
  // or so.
  const Label shell[] = {
      {"main", main_app + kDefaultPlugins + kProbe},
      {"preferences", preferences_app + kPreferencesPlugins},
      {"feedback", words("", "log_shell_debug open_external_url send_log_report collect_audit_event") +
                       kDesktopSession + kSecondaryPlugins},
      {"about", words("", "clear_app_data collect_audit_event") + kDesktopSession + kSecondaryPlugins},
      {"desktop-overlay", kOverlayPlugins},
      // Labels no capability names: nothing anywhere.
      {"tabs", {}},
      {"settings", {}},
      {"MAIN", {}},
      {"main ", {}},
      {"", {}},
      {"tab", {}},
      {"homes", {}},
  };
  for (const auto& row : shell) {
    // The quotes make an empty label or a trailing space visible in a failure message.
    SCOPED_TRACE(std::string("label '") + row.label + "'");
    EXPECT_EQ(allowed(row.label, "local"), row.local);
    for (const auto& page : remote_pages) {
      SCOPED_TRACE(page);
      EXPECT_EQ(allowed(row.label, page), Set{});
    }
  }

  // Five tabs have fixed names and the others match by pattern. `tab-` shows that the star may
  // stand for no characters at all.
  for (const char* tab : {"home", "explore", "projects", "library", "tools", "tab-a1b2c", "tab-"}) {
    SCOPED_TRACE(std::string("tab ") + tab);
    EXPECT_EQ(allowed(tab, "local"), kTabApp + kTabPlugins);
    for (const auto& page : remote_pages) {
      SCOPED_TRACE(page);
      // Three outcomes: the product page gives the app commands and notifications, a loopback page
      // the app commands alone, and any other page nothing. The product host on another port or
      // without TLS falls in the last group, so scheme, host and port all count.
      const Set expected = page == product_page ? kTabApp + kTabPlugins : loopback(page) ? kTabApp : Set{};
      EXPECT_EQ(allowed(tab, page), expected);
    }
  }
}

// Asks check() one question at a time, where the matrix above lists grants through
// allowed_commands(). The two must agree, and a failure here names the rule that broke instead of
// showing a difference between large sets.
TEST_F(GrantMatrix, CasesOfTheAccessRules) {
  struct Row {
    const char* name;
    const char* label;
    std::string page;  // "local" or a URL
    const char* command;
    bool allowed;
  };
  // Many rows come in pairs that change only one thing, such as the label for `sync_add_link` or
  // the page for the `library` tab, so a wrong answer points at the part of the rule responsible.
  const Row rows[] = {
      {"tab on the product origin reads a local image", "tab-a1b2c", product("/create"), "read_local_image", true},
      {"tab on another https host", "tab-a1b2c", "https://other.example/create", "read_local_image", false},
      {"tab on loopback, any port", "tab-a1b2c", "http://127.0.0.1:5173/", "read_local_image", true},
      {"tab may not create tabs", "home", product("/"), "create_tab_webview", false},
      {"main may not add a sync link", "main", "local", "sync_add_link", false},
      {"preferences may add a sync link", "preferences", "local", "sync_add_link", true},
      {"main may not notify", "main", "local", "plugin:notification|notify", false},
      {"main may probe notifications", "main", "local", "plugin:notification|is_permission_granted", true},
      {"main may read sync state", "main", "local", "sync_get_state", true},
      {"clear_app_data from about", "about", "local", "clear_app_data", true},
      {"clear_app_data from main", "main", "local", "clear_app_data", false},
      {"send_log_report from feedback", "feedback", "local", "send_log_report", true},
      {"send_log_report from main", "main", "local", "send_log_report", false},
      {"autostart from preferences", "preferences", "local", "plugin:autostart|enable", true},
      {"autostart from main", "main", "local", "plugin:autostart|enable", false},
      {"library on the product origin notifies", "library", product("/library"), "plugin:notification|notify", true},
      {"library on localhost:3000 may not notify", "library", "http://localhost:3000/", "plugin:notification|notify",
       false},
      {"library on localhost:3000 reads a local image", "library", "http://localhost:3000/", "read_local_image", true},
      {"overlay emits to a target", "desktop-overlay", "local", "plugin:event|emit_to", true},
      {"overlay may not broadcast", "desktop-overlay", "local", "plugin:event|emit", false},
      {"about closes itself", "about", "local", "plugin:window|close", true},
      {"about may not hide", "about", "local", "plugin:window|hide", false},
      {"sync_get_activity from main", "main", "local", "sync_get_activity", false},
      {"sync_get_activity from preferences", "preferences", "local", "sync_get_activity", true},
      {"set_notification_preferences from main", "main", "local", "set_notification_preferences", false},
      {"get_notification_preferences from main", "main", "local", "get_notification_preferences", true},
      {"open_external_url from feedback", "feedback", "local", "open_external_url", true},
      {"open_external_url from about", "about", "local", "open_external_url", false},
      {"open_external_url from preferences", "preferences", "local", "open_external_url", false},
      {"pick_and_queue_local_media from main", "main", "local", "pick_and_queue_local_media", true},
      {"pick_and_queue_local_media from a product tab", "explore", product("/"), "pick_and_queue_local_media", true},
      {"read_local_image from main", "main", "local", "read_local_image", false},
      {"main on a product page gets nothing", "main", product("/"), "sync_get_state", false},
      {"tab-* does not match tabs", "tabs", product("/"), "read_local_image", false},
      {"updater install alone stays closed", "main", "local", "plugin:updater|install", false},
      {"process exit stays closed", "main", "local", "plugin:process|exit", false},
      {"dialogs stay closed", "main", "local", "plugin:dialog|open", false},
      {"the log plugin stays closed", "main", "local", "plugin:log|log", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool local = row.page == "local";
    // Both branches are made string views so that the conditional has one type; the text it points
    // to lives in `rows` and outlasts the call.
    auto r = authority_->check(row.command, {.webview_label = row.label,
                                             .window_label = "",
                                             .local_page = local,
                                             .page_url = local ? std::string_view() : std::string_view(row.page)});
    EXPECT_EQ(r.has_value(), row.allowed);
    if (!r) {
      EXPECT_EQ(r.error(), fmt::format("Command {} not allowed by ACL", row.command));
    }
  }
}

// Permission and handler are separate matters, and this covers the mismatches: a command with
// permissions that nobody is granted, a name known nowhere, and a command granted to `main` that
// has no handler.
TEST_F(GrantMatrix, CommandsWithoutHandlersOrPermissions) {
  for (const char* label : {"main", "preferences", "feedback", "about", "desktop-overlay", "home", "tab-x1"}) {
    SCOPED_TRACE(label);
    auto r = authority_->check("read_shell_log",
                               {.webview_label = label, .window_label = "", .local_page = true, .page_url = ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command read_shell_log not allowed by ACL");
    // An unknown name is refused in the same words as a known one that isn't granted.
    auto unknown = authority_->check("no_such_command",
                                     {.webview_label = label, .window_label = "", .local_page = true, .page_url = ""});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Command no_such_command not allowed by ACL");
  }
  // send_product_shortcut passes the check from main and then finds no handler.
  EXPECT_TRUE(authority_->check("send_product_shortcut",
                                {.webview_label = "main", .window_label = "", .local_page = true, .page_url = ""}));
  // Passing the access check therefore doesn't prove that a command exists; whoever dispatches it
  // has to handle a failed lookup as well.
  EXPECT_EQ(config::find_command("send_product_shortcut"), nullptr);
  // The missing handler makes no difference to the check: a label without the grant is still
  // refused.
  auto other =
      authority_->check("send_product_shortcut",
                        {.webview_label = "preferences", .window_label = "", .local_page = true, .page_url = ""});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Command send_product_shortcut not allowed by ACL");
}

// Builds a second authority because the fixture's already holds the runtime capabilities.
TEST_F(GrantMatrix, BeforeSetupOnlyMainHasGrants) {
  auto built = config::build_authority();
  ASSERT_TRUE(built);
  // In the matrix `main` ends up with 90 + 109 + 1 = 200 keys, so three of its grants come only
  // with the capabilities added at setup.
  EXPECT_EQ((*built)->granted_keys().size(), 197u);
  auto main =
      (*built)->allowed_commands({.webview_label = "main", .window_label = "", .local_page = true, .page_url = ""});
  // The same number as all granted keys, so at this point there is no key that `main` can't use on
  // its own pages.
  EXPECT_EQ(main.size(), 197u);
  for (const char* label : {"preferences", "about", "feedback", "desktop-overlay", "home", "tab-a1"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE((*built)
                    ->allowed_commands({.webview_label = label, .window_label = "", .local_page = true, .page_url = ""})
                    .empty());
  }
}

// Pins the number of permissions in each manifest. A command normally brings an allow and a deny,
// so the app's 120 names give 240 and the four event commands give 8. `core` has none of its own,
// and the odd 7 of `opener` means that not everything there is a pair.
TEST(PermissionManifests, HaveTheShapeOfTheProduct) {
  auto manifests = config::permission_manifests();
  ASSERT_TRUE(manifests) << manifests.error();
  const std::map<std::string, size_t> counts = {
      {"__app-acl__", 240}, {"autostart", 6},     {"core", 0},       {"core:app", 30},      {"core:event", 8},
      {"core:image", 10},   {"core:menu", 44},    {"core:path", 16}, {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 156}, {"deep-link", 8},  {"dialog", 10},        {"log", 2},
      {"notification", 32}, {"opener", 7},        {"process", 4},    {"updater", 8},        {"window-state", 6},
  };
  // Equal sizes, together with finding each expected key below, leave no room for a manifest that
  // isn't listed.
  ASSERT_EQ(manifests->size(), counts.size());
  for (const auto& [key, count] : counts) {
    SCOPED_TRACE(key);
    // Stops before at(), which would throw on a missing key.
    ASSERT_TRUE(manifests->contains(key));
    EXPECT_EQ(manifests->at(key).permissions.size(), count);
  }
  const auto& app = manifests->at("__app-acl__");
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.permissions.contains("allow-sync-add-link"));
  EXPECT_TRUE(app.permissions.contains("deny-get-updater-install-location"));
  // Identifiers in byte order: every allow- before every deny-.
  EXPECT_EQ(app.permissions.begin()->first.rfind("allow-", 0), 0u);
  // rfind with a start of 0 can only match at the beginning, so this is a test for the prefix.
  EXPECT_EQ(app.permissions.rbegin()->first.rfind("deny-", 0), 0u);
}

// Parses each text by itself, without an authority, and collects the identifiers in the order they
// are returned. Adding, dropping or moving a capability changes that list.
TEST(RuntimeCapabilities, AreTheNineInSetupOrder) {
  const std::vector<std::string> expected = {"desktop-overlay-events",
                                             "about-window",
                                             "feedback-window",
                                             "preferences-window",
                                             "product-tab-notifications",
                                             "local-image-bridge",
                                             "shell-notification-probe",
                                             "audit-mirror",
                                             "braze-mirror"};
  std::vector<std::string> ids;
  for (const std::string& text : config::runtime_capabilities_for("http://127.0.0.1:8080")) {
    auto cap = acl::parse_capability(text);
    ASSERT_TRUE(cap) << cap.error();
    ids.push_back(cap->identifier);
    // These three hold for every runtime capability: it covers local pages, grants by webview
    // label and never by window, and applies on all platforms.
    EXPECT_TRUE(cap->local);
    EXPECT_TRUE(cap->windows.empty());
    EXPECT_FALSE(cap->platforms);
    // The text is one object followed by a newline, keys in the documented order.
    EXPECT_EQ(text.back(), '\n');
    // Key order is read from the raw text, since the parsed capability no longer shows it.
    EXPECT_LT(text.find("\"$schema\""), text.find("\"identifier\""));
    EXPECT_LT(text.find("\"description\""), text.find("\"webviews\""));
    EXPECT_LT(text.find("\"webviews\""), text.find("\"permissions\""));
  }
  // Compared as a list and not as a set, so the order counts as much as the names.
  EXPECT_EQ(ids, expected);
}

// Adding the texts is a one-time step: running it again on the same authority gives errors, so
// setup code must not repeat it.
TEST(RuntimeCapabilities, ASecondRegistrationIsRefused) {
  auto built = config::build_authority();
  ASSERT_TRUE(built);
  const auto texts = config::runtime_capabilities_for("http://127.0.0.1:8080");
  for (const auto& text : texts) ASSERT_TRUE((*built)->add_capability(text));
  // The first text again is refused and adds nothing more.
  const size_t keys = (*built)->granted_keys().size();
  auto again = (*built)->add_capability(texts.front());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "capability `desktop-overlay-events` was already added");
  EXPECT_EQ((*built)->granted_keys().size(), keys);
}

}  // namespace
}  // namespace tessaran
