#pragma once

// The front end's commands on product tabs and on the shell's own windows: moving,
// reloading, recovering and stepping back in a tab, the product's panels and edit
// keys, probing tabs and clearing page data, and the main window's services.
//
//   add_tab_commands(table);                  // registers these with tab creation's
//   restore_tab_location(app, "tab-abc");     // the process-failure recovery and the heal
//   auto text = tab_error_message(error, "Only Tessaran product tabs can be navigated");

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "tabs/product_tabs.h"

namespace tessaran::tabs {

// ---- shared pieces

// "The tab identifier is invalid", "The Tessaran tab is not available", "Could not
// inspect the Tessaran tab", or `not_product_text` for a page off the product host.
std::string tab_error_message(const ProductTabError& error, std::string_view not_product_text);

// The tab when it shows a product page; nothing when it is gone, unreadable or off the
// product host; the error only for a malformed label.
Result<std::optional<ProductTabPage>> validate_tab_label_arg(const framework::App& app, std::string_view label);

// Hand a load or reload to the event loop; fail only when that cannot be done.
Result<void> webview_navigate(const framework::Webview& webview, const Url& url);
Result<void> webview_reload(const framework::Webview& webview);

// Sends the tab back to where the user last was ("home": the product's application
// home, keeping the fragment). Never fails towards its caller except when the request
// could not be handed over, which it returns.
Result<void> restore_tab_location(const framework::App& app, std::string_view label);

// The product's web origin with the path /app.
std::string product_home_url();

// ---- history

// How long a worker waits for the main thread to answer (5 s): a stuck loop costs the
// caller that long, never a worker for ever. Tests may shorten it.
std::chrono::milliseconds main_thread_answer_limit();
void set_main_thread_answer_limit_for_test(std::chrono::milliseconds limit);

// Waits for one boolean from a closure run elsewhere: `hand_over` receives the sending
// end and gives it to the main thread (or fails). A sending end dropped unused, or no
// answer within the limit, answers false, never a hang. On the limit `withdraw` is asked
// to stop the closure from running later; when it is already running (withdraw answers
// false) its answer is awaited once more.
using HistoryReply = std::function<void(bool)>;
bool await_history_reply(const std::function<Result<void>(HistoryReply)>& hand_over, std::string_view label,
                         std::string_view operation, const std::function<bool()>& withdraw = {});

// Whether the tab's history can go back (and, with `go_back`, goes back); the error only
// for a malformed label.
Result<bool> run_tab_webview_operation(const framework::App& app, std::string_view label, std::string_view operation,
                                       bool go_back);

// ---- templates, filled

std::string navigation_script(const Url& target, bool document_load);
std::string creation_script(std::string_view url_json_literal);
std::string probe_script(std::uint32_t nonce);
std::string edit_history_script(bool redo);
std::string_view select_all_script();
std::string_view clear_app_data_script();

// Every script these commands evaluate, filled with sample values: (name, script).
std::vector<std::pair<std::string, std::string>> filled_command_scripts();

// ---- panels

// The shared body of the user-menu and assistant-chat commands.
Result<void> run_product_chrome_script(const framework::App& app, std::string_view label, std::string_view script,
                                       std::string_view action);

// ---- diagnostics

inline constexpr std::size_t kMaxProbedTabs = 64;

// ---- main window

// "all", "credits" or "history".
bool parse_widget_reload_target(std::string_view kind);

// Restores a maximised window, else maximises it; the app core's routine.
using ToggleWindowMaximized = std::function<Result<void>(const framework::Window&)>;
// Whether the tray icon with this id exists (set by whoever builds the tray).
using TrayLookup = std::function<bool(const framework::App&, std::string_view tray_id)>;
void set_tray_lookup(TrayLookup lookup);

// ---- the commands

void navigate_tab_webview(framework::Invoke& call);
void open_creation_in_tab(framework::Invoke& call);
void reload_tab_webview(framework::Invoke& call);
void recover_tab_webview(framework::Invoke& call);
void go_back_tab_webview(framework::Invoke& call);
void tab_webview_can_go_back(framework::Invoke& call);
void probe_tab_webviews(framework::Invoke& call);
void clear_app_data(framework::Invoke& call);

// Registers every command above and the panel, edit, developer and main-window ones;
// toggle_window_maximize only with `toggle`.
Result<void> add_tab_navigation_commands(framework::CommandTable& table, ToggleWindowMaximized toggle);

}  // namespace tessaran::tabs
