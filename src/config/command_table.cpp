/*
 * Holds a compile-time table that describes commands: the name, family, run mode and arguments of
 * each. Small constexpr helpers make the argument entries, cmd and with_background make the rows,
 * and static assertions check the limits during the build. command_table and find_command give
 * access to the table itself, not to copies, and it lives as long as the program.
 * acl_command_names joins the row names with the permission-only ones; the application's
 * permission manifest is built from that list, so a new row reaches the access check as well.
 */
#include "config/command_table.h"

#include <algorithm>

namespace tessaran::config {
namespace {

// The four values are a key, a kind, a flag and a type name, in that order. The flag is true only
// in the helpers whose names end in `_opt`. This helper takes no parameters, because the kind
// alone says which value is meant.
constexpr ArgSpec app() { return {"", ArgKind::AppHandle, false, ""}; }
// Can stand alone or beside `app()`: toggle_window_maximize lists only the window, while
// pick_download_directory lists the app first and the window second.
constexpr ArgSpec window() { return {"", ArgKind::CallingWindow, false, ""}; }
// The type name is needed besides the key, because rows share keys: `state` goes with
// LocalImageOpenState, LocalDesignOpenState and JobNotificationState.
constexpr ArgSpec state(std::string_view key, std::string_view type) {
  return {key, ArgKind::ManagedState, false, type};
}
constexpr ArgSpec text(std::string_view key) { return {key, ArgKind::Text, false, ""}; }
// Has the same kind as `text` and differs only in the flag, so code that reads the table has to
// look at both fields. In sync_wake_folder, `folderReference` is required and `identifier` is not.
constexpr ArgSpec text_opt(std::string_view key) { return {key, ArgKind::Text, true, ""}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgKind::Boolean, false, ""}; }
constexpr ArgSpec boolean_opt(std::string_view key) { return {key, ArgKind::Boolean, true, ""}; }
// Used for coordinates and scales, such as `x` and `shellScale`; limits, sizes and the like use
// the whole-number kinds below.
constexpr ArgSpec number(std::string_view key) { return {key, ArgKind::Number, false, ""}; }
// The width is part of the kind: the `volume` of preview_notification_sound is described as an
// unsigned 8-bit value, which spans 0 to 255.
constexpr ArgSpec u8(std::string_view key) { return {key, ArgKind::WholeU8, false, ""}; }
constexpr ArgSpec u32(std::string_view key) { return {key, ArgKind::WholeU32, false, ""}; }
// Has no required counterpart, since `maxBytes` and `generation` are both optional. A row that
// requires a 64-bit value needs a new helper with the flag set to false.
constexpr ArgSpec u64_opt(std::string_view key) { return {key, ArgKind::WholeU64, true, ""}; }
// The whole list is one argument and takes one place in the row, however many texts it holds.
constexpr ArgSpec texts(std::string_view key) { return {key, ArgKind::TextList, false, ""}; }
// The type is named by plain text, which the compiler does not compare with any declared type.
// When such a type is renamed, the text in the rows has to be changed by hand.
constexpr ArgSpec object(std::string_view key, std::string_view type) { return {key, ArgKind::Object, false, type}; }
constexpr ArgSpec object_opt(std::string_view key, std::string_view type) { return {key, ArgKind::Object, true, type}; }
// `type` names one element, not the list: `items` in set_recent_downloads_menu is a list of
// RecentDownloadMenuItem.
constexpr ArgSpec objects(std::string_view key, std::string_view type) {
  return {key, ArgKind::ObjectList, false, type};
}
// Takes no type name, unlike `object`, so the table says nothing about the shape of the value;
// that is left to whoever handles the command.
constexpr ArgSpec json(std::string_view key) { return {key, ArgKind::JsonValue, false, ""}; }
// Narrower than `json`: the kind asks for a JSON object, not just some JSON value.
constexpr ArgSpec json_object_opt(std::string_view key) { return {key, ArgKind::JsonObject, true, ""}; }

// Makes one row and keeps the arguments in the order they are written. The argument count is
// stored beside them, because the places behind the last argument hold only default entries:
// toggle_window_maximize has a count of 1, get_system_memory_status a count of 0.
template <class... Args>
constexpr CommandSpec cmd(std::string_view name, Family family, RunMode mode, Args... args) {
  // A row with too many arguments stops the build. show_tab_context_menu needs the most room with
  // 15 entries, the app handle included, so the limit cannot go below that.
  static_assert(sizeof...(Args) <= kMaxCommandArgs);
  // The values are positional and must follow the order of CommandSpec's members; a change of that
  // order has to be repeated here.
  return CommandSpec{name, family, mode, false, {args...}, sizeof...(Args)};
}
// Takes no run mode, so a row made this way is tied to the main thread. sync_resync_link and
// install_media_export_tools are the rows that use it.
template <class... Args>
constexpr CommandSpec with_background(std::string_view name, Family family, Args... args) {
  // Going through cmd applies the same argument limit here.
  CommandSpec spec = cmd(name, family, RunMode::MainThread, args...);
  spec.starts_background = true;
  return spec;
}

using enum Family;
// Short names keep each row readable; together with the `using enum` above, a row can say `Tabs,
// kMain` without qualifiers.
constexpr RunMode kMain = RunMode::MainThread;
// The rows of the App family all use this mode, but so do toggle_tessaran_agent and
// show_tab_context_menu, so the mode cannot be inferred from the family.
constexpr RunMode kDispatcher = RunMode::Dispatcher;
// One family can mix modes: sync_get_state runs as kMain, sync_add_link as kTask. The mode has to
// be chosen for each row.
constexpr RunMode kTask = RunMode::Task;

// The array's length follows from its rows. Names must be unique: find_command would return the
// first of two equal names, and acl_command_names would list both. The order of rows matters to
// neither lookup nor permissions, so the groups are free to change. As an example, the row of
// sync_set_link_max_bytes holds three arguments: the app handle, a required text `folderReference`
// and an optional 64-bit `maxBytes`.
constexpr std::array kCommands = {
    // Tabs, windows, menus and locale.
    cmd("create_tab_webview", Tabs, kTask, app(), object("options", "CreateTabWebviewOptions")),
    cmd("navigate_tab_webview", Tabs, kMain, app(), text("label"), text("url"), boolean_opt("documentLoad"),
        boolean_opt("nativeLoad")),
    cmd("open_creation_in_tab", Tabs, kMain, app(), text("label"), text("url")),
    cmd("reload_tab_webview", Tabs, kMain, app(), text("label"), boolean_opt("fromOrigin")),
    cmd("go_back_tab_webview", Tabs, kTask, app(), text("label")),
    cmd("tab_webview_can_go_back", Tabs, kTask, app(), text("label")),
    cmd("recover_tab_webview", Tabs, kMain, app(), text("label")),
    cmd("probe_tab_webviews", Tabs, kMain, app(), texts("labels"), u32("nonce")),
    cmd("open_tab_devtools", Tabs, kMain, app(), text("tabId")),
    cmd("debug_simulate_overnight_idle", Tabs, kMain, app(), text("activeTabId")),
    cmd("debug_simulate_blank_tab", Tabs, kMain, app()),
    cmd("toggle_tessaran_agent", Tabs, kDispatcher, app(), text("tabId")),
    cmd("toggle_tessaran_notifications", Tabs, kMain, app(), text("tabId")),
    cmd("toggle_tessaran_spotlight", Tabs, kMain, app(), text("tabId")),
    cmd("toggle_tessaran_user_menu", Tabs, kMain, app(), text("tabId")),
    cmd("send_edit_history", Tabs, kMain, app(), text("tabId"), boolean("redo")),
    cmd("send_edit_selection", Tabs, kMain, app(), text("tabId")),
    cmd("send_paste_without_connections", Tabs, kMain, app(), text("tabId")),
    cmd("dismiss_tessaran_overlay", Tabs, kMain, app(), text("tabId")),
    cmd("toggle_window_maximize", Tabs, kMain, window()),
    cmd("is_window_maximized", Tabs, kMain, window()),
    cmd("set_keep_running_in_tray", Tabs, kMain, app(), boolean("keepRunning")),
    cmd("set_tray_icon_visible", Tabs, kMain, app(), boolean("visible")),
    cmd("get_desktop_session", Tabs, kMain, app()),
    cmd("set_interface_scale", Tabs, kMain, app(), number("shellScale"), number("contentScale")),
    cmd("set_window_theme", Tabs, kMain, app(), text("theme")),
    cmd("create_desktop_overlay", Tabs, kTask, app(), object("bounds", "ManagedWebviewBounds")),
    cmd("raise_desktop_overlay", Tabs, kTask, app()),
    cmd("set_managed_webview_bounds", App, kDispatcher, app(), text("label"), object("bounds", "ManagedWebviewBounds")),
    cmd("get_webview_diagnostics", App, kDispatcher, app()),
    cmd("open_feedback_window", Tabs, kTask, app()),
    cmd("reload_widgets", Tabs, kMain, text("kind")),
    cmd("clear_app_data", Tabs, kMain, app()),
    cmd("open_external_url", Bridge, kTask, text("url")),
    cmd("report_blank_tab", Health, kMain, app(), text("shape"), text("diagnostics")),
    cmd("show_app_menu", App, kDispatcher, app(), number("x"), number("y")),
    cmd("show_link_context_menu", App, kDispatcher, app(), text("tabId"), number("x"), number("y")),
    cmd("show_tab_context_menu", Menus, kDispatcher, app(), text("tabId"), text("tabTitle"), number("x"), number("y"),
        boolean("canAddTab"), boolean("canDuplicate"), boolean("canClose"), boolean("canCloseOthers"),
        boolean("canCloseToRight"), boolean("canReopen"), boolean("canRename"), boolean("canResetName"),
        boolean("showProjectName"), text_opt("customColor")),
    cmd("set_shell_locale", Locale, kTask, app(), text("locale"), object("copy", "NativeShellTranslations")),

    // Sync.
    cmd("sync_get_state", Sync, kMain, app()),
    cmd("sync_add_link", Sync, kTask, app(), text("folderReference"), text("folderName"), text("projectReference"),
        text("projectName"), text("localParentPath"), boolean("recursive"), object_opt("filters", "SyncFilters"),
        u64_opt("maxBytes"), boolean_opt("allowExisting")),
    cmd("sync_remove_link", Sync, kMain, app(), text("folderReference")),
    cmd("sync_move_link", Sync, kTask, app(), text("folderReference"), text("localParentPath")),
    cmd("sync_set_link_paused", Sync, kTask, app(), text("folderReference"), boolean("paused")),
    cmd("sync_set_link_max_bytes", Sync, kMain, app(), text("folderReference"), u64_opt("maxBytes")),
    cmd("sync_set_link_filters", Sync, kMain, app(), text("folderReference"), object("filters", "SyncFilters")),
    cmd("sync_restore_missing", Sync, kMain, app(), text("folderReference")),
    with_background("sync_resync_link", Sync, app(), text("folderReference")),
    cmd("sync_wake_folder", Sync, kMain, app(), text("folderReference"), text_opt("identifier"),
        text_opt("reviewStatusName"), text_opt("reviewStatusColor"), boolean_opt("applyReviewStatus"),
        boolean_opt("snapshot")),
    cmd("sync_pick_local_folder", Sync, kTask, app(), window()),
    cmd("sync_suggested_local_parent", Sync, kMain, app(), text_opt("remembered")),
    cmd("sync_local_folder_size", Sync, kTask, app(), text("folderReference")),
    cmd("sync_open_local_path", Sync, kMain, app(), text("folderReference"), text_opt("creationReference")),
    cmd("sync_open_folder_in_app", Sync, kMain, app(), text("folderReference")),
    cmd("sync_open_creation_in_app", Sync, kMain, app(), text("creationReference")),
    cmd("sync_push_file_state", Sync, kMain, app(), text("tabId"), text("folderReference"), text("creationReference")),
    cmd("sync_push_web_state", Sync, kMain, app()),
    cmd("sync_get_activity", Sync, kMain, app(), u32("limit")),
    cmd("sync_clear_activity_errors", Sync, kMain, app(), text_opt("folderReference")),
    cmd("sync_open_window", Sync, kMain, app(), object_opt("preselect", "SyncAddFolderRequest")),
    cmd("sync_take_pending_add_folder", Sync, kMain, app()),
    cmd("sync_set_flag_enabled", Sync, kMain, app(), boolean("enabled")),
    cmd("sync_set_uploads_enabled", Sync, kMain, app(), boolean("enabled")),
    cmd("sync_list_remote_projects", Sync, kTask, app()),
    cmd("sync_list_remote_folders", Sync, kTask, app(), text("projectReference")),
    cmd("sync_list_project_tags", Sync, kTask, app(), text("projectReference")),
    cmd("sync_estimate_selection", Sync, kTask, app(), texts("recursiveReferences"), texts("flatReferences")),
    cmd("sync_intents_credentials", Sync, kTask, app()),
    cmd("clear_intents_credentials", Sync, kTask, app()),

    // Session, downloads, media, export, notifications and onboarding.
    cmd("verify_tessaran_session", Session, kTask, app(), text_opt("nativeUserAgent")),
    cmd("fetch_tessaran_user_summary", Session, kTask, app()),
    cmd("fetch_tessaran_avatar", Session, kTask, text("avatarUrl")),
    cmd("collect_audit_event", Session, kTask, app(), text("line")),
    cmd("start_auth_callback", App, kDispatcher, app(), state("callbackState", "AuthCallbackState"),
        text("expectedState")),
    cmd("stop_auth_callback", Session, kMain, state("callbackState", "AuthCallbackState")),
    cmd("get_download_directory", Downloads, kMain, app()),
    cmd("set_download_directory", Downloads, kMain, app(), text_opt("path")),
    cmd("set_download_ask_each_time", Downloads, kMain, app(), boolean("askEachTime")),
    cmd("pick_download_directory", Downloads, kTask, app(), window()),
    cmd("open_recent_download", Downloads, kMain, app(), text("path")),
    cmd("set_recent_downloads_menu", Downloads, kMain, app(), objects("items", "RecentDownloadMenuItem")),
    cmd("get_system_memory_status", Video, kMain),
    cmd("get_updater_install_location", Video, kMain),
    cmd("get_media_export_state", Video, kMain, app()),
    with_background("install_media_export_tools", Video, app()),
    cmd("cancel_media_export_install", Video, kMain, app()),
    cmd("cancel_media_export", Video, kMain, app(), text("id")),
    cmd("retry_media_export", Video, kMain, app(), text("id")),
    cmd("get_media_export_tools_size", Video, kMain, app()),
    cmd("remove_media_export_tools", Video, kMain, app()),
    cmd("take_pending_local_image_opens", LocalMedia, kMain, app(), state("state", "LocalImageOpenState")),
    cmd("read_local_image", LocalMedia, kMain, state("state", "LocalImageOpenState"), text("id")),
    cmd("take_pending_local_design_opens", LocalMedia, kMain, state("state", "LocalDesignOpenState")),
    cmd("pick_and_queue_local_media", LocalMedia, kTask, app(), window()),
    cmd("list_upload_projects", LocalMedia, kTask, app()),
    cmd("list_upload_folders", LocalMedia, kTask, app(), text("parentReference")),
    cmd("upload_local_image_to_project", LocalMedia, kTask, app(), text("imageId"), text("folderReference")),
    cmd("take_pending_job_result_opens", Notifications, kMain, state("state", "JobNotificationState")),
    cmd("get_notification_preferences", Notifications, kMain, app()),
    cmd("set_notification_preferences", Notifications, kMain, app(), object("preferences", "Preferences")),
    cmd("get_notification_readiness", Notifications, kTask),
    cmd("preview_notification_sound", Notifications, kTask, json("sound"), u8("volume")),
    cmd("test_generation_notification", Notifications, kTask, app(), json("creationType"), text("title"), text("body")),
    cmd("open_notification_settings", Notifications, kMain),
    cmd("open_notification_preferences", Notifications, kMain, app()),
    cmd("log_shell_debug", Tabs, kMain, text("message")),
    cmd("send_log_report", Feedback, kTask, app(), text("diagnostics")),
    cmd("save_shell_settings_snapshot", Feedback, kTask, app(), json("values"), u64_opt("generation")),
    cmd("load_shell_settings_snapshot", Feedback, kTask, app()),
    cmd("take_pending_settings_pane", Feedback, kMain),
    cmd("get_onboarding_status", Feedback, kMain, app()),
    cmd("complete_onboarding", Feedback, kMain, app()),
    cmd("freeze_onboarding_checklist", Feedback, kMain, app(), json("items")),
    cmd("set_onboarding_checklist_view", Feedback, kMain, app(), boolean_opt("folded"), boolean_opt("dismissed")),
    cmd("record_onboarding_progress", Feedback, kMain, app(), json("item")),
    cmd("get_onboarding_heroes", Feedback, kMain, app()),
    cmd("prefetch_onboarding_heroes", Feedback, kMain, app()),
    cmd("forward_shell_event_to_braze", App, kDispatcher, app(), text("name"), json_object_opt("properties")),
};
// Adding or removing a row means changing this number too, so the set of commands does not grow or
// shrink by accident. Only the count is checked: a renamed or repeated row passes.
static_assert(kCommands.size() == 118);

}  // namespace

std::string_view family_name(Family family) {
  // Without a default label, compilers that warn about unhandled enumerators can point out a
  // family that was added without a name here.
  switch (family) {
    case App:
      return "app";
    case Tabs:
      return "tabs";
    case Bridge:
      return "bridge";
    case Menus:
      return "menus";
    case Locale:
      return "locale";
    case Session:
      return "session";
    case Sync:
      return "sync";
    case Downloads:
      return "downloads";
    case Video:
      return "video";
    // The text is not simply the enumerator in lower case; this one has an underscore.
    case LocalMedia:
      return "local_media";
    case Notifications:
      return "notifications";
    case Health:
      return "health";
    case Feedback:
      return "feedback";
  }
  // Reached when the value matches no case, such as an integer cast to Family; without it control
  // would run off the end of the function.
  return "unknown";
}

std::span<const CommandSpec> command_table() { return kCommands; }

// Compares whole names, case included, one row after another. An unknown name gives a null
// pointer, which callers must check for; a name found only in kPermissionOnlyCommands counts as
// unknown here, though acl_command_names lists it.
const CommandSpec* find_command(std::string_view name) {
  // The loop variable must stay a reference: the address returned below would otherwise point to a
  // local copy.
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Returns strings of its own, which the caller may change or move without touching the table.
// Duplicates are not removed, so a name should stand either in the table or among the
// permission-only commands, not in both.
std::vector<std::string> acl_command_names() {
  std::vector<std::string> names;
  names.reserve(kCommands.size() + kPermissionOnlyCommands.size());
  for (const auto& spec : kCommands) names.emplace_back(spec.name);
  for (auto name : kPermissionOnlyCommands) names.emplace_back(name);
  // Sorting makes the result independent of how the rows are grouped, so moving a row within the
  // table leaves this list unchanged.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessaran::config
