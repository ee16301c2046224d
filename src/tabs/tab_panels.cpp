// The product's panels and edit keys, the tab probe, the developer commands, data
// clearing and the main window's services.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_toggle.js.h"
#include "base/app_dirs.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "clear_app_data.js.h"
#include "config/config.h"
#include "edit_history.js.h"
#include "escape_key.js.h"
#include "feedback/feedback.h"
#include "notifications_click.js.h"
#include "paste_chord.js.h"
#include "select_all.js.h"
#include "spotlight_chord.js.h"
#include "tab_probe.js.h"
#include "tabs/desktop_state.h"
#include "tabs/page_scripts.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_creation.h"
#include "user_menu.js.h"

namespace tessaran::tabs {

namespace {

// The theme, webview and window loops below treat this label apart from the tabs.
// `set_window_theme` pushes no script to it but requires its window, and returns the outcome of
// that window alone.
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kTrayId = "tessaran-tray";

// A panel command: the tab must show a product page.
Result<void> run_panel_script(const framework::App& app, std::string_view label, std::string_view script,
                              std::string_view not_product_text, std::string_view failure_prefix) {
  // Finding the webview and checking its page is one call, so a closed tab and a tab on a foreign
  // page both end here, before any script is sent. `not_product_text` is handed to
  // `tab_error_message`, which words the refusal.
  auto tab = product_webview_url(app, label);
  if (!tab) return fail(tab_error_message(tab.error(), not_product_text));
  if (auto sent = tab->webview.eval(std::string(script)); !sent)
    return fail(std::string(failure_prefix) + sent.error());
  return {};
}

// An edit command: a missing tab or a page off the product host is a silent success.
Result<void> run_edit_script(const framework::App& app, std::string_view label, std::string_view script,
                             std::string_view failure_prefix) {
  // The result has two layers. An error is a label that was refused and is passed on. An empty
  // value is the tab or page with nothing to edit and counts as done. A webview is the only case
  // in which the script runs.
  auto tab = validate_tab_label_arg(app, label);
  if (!tab) return fail(tab.error());
  if (!*tab) return {};
  if (auto sent = (*tab)->webview.eval(std::string(script)); !sent) {
    return fail(std::string(failure_prefix) + sent.error());
  }
  return {};
}

// The commands whose only argument is `tabId` and whose body is one script.
struct TabScriptCommand {
  const char* name;
  std::string_view script;
  // Picks the runner in `tab_script_handler`: true goes through `run_panel_script`, which reports
  // a missing tab or foreign page as a failure, and false goes through `run_edit_script`, which
  // lets both pass quietly.
  bool panel;
  const char* not_product_text;  // panel commands only
  // The engine's error text is appended directly, so each prefix has to end with its own colon and
  // space.
  const char* failure_prefix;
};

// `add_tab_navigation_commands` registers one handler for each row, so a new command that takes
// only `tabId` and runs a fixed script needs a row here and nothing else. A command with a second
// argument, such as `send_edit_history`, needs its own handler.
const TabScriptCommand kTabScriptCommands[] = {
    {"toggle_tessaran_notifications", scripts::kNotificationsClick, true,
     "Notifications can open only in Tessaran product tabs", "Could not open Tessaran notifications: "},
    {"toggle_tessaran_spotlight", scripts::kSpotlightChord, true, "Spotlight can open only in Tessaran product tabs",
     "Could not open Tessaran Spotlight: "},
    {"send_edit_selection", scripts::kSelectAll, false, "", "Could not reach the Tessaran tab: "},
    {"send_paste_without_connections", scripts::kPasteChord, false, "", "Could not reach the Tessaran tab: "},
    {"dismiss_tessaran_overlay", scripts::kEscapeKey, false, "", "Could not dismiss the Tessaran overlay: "},
};

framework::CommandHandler tab_script_handler(const TabScriptCommand& command) {
  // The row is captured by copy, so the handler does not hold on to the caller's reference. The
  // pointers and views inside the copy still refer to the original text, which must outlive the
  // command table.
  return [command](framework::Invoke& call) {
    auto label = call.arg<std::string>("tabId");
    if (!label) return call.reject(label.error());
    if (command.panel) {
      return call.answer(
          run_panel_script(call.app(), *label, command.script, command.not_product_text, command.failure_prefix));
    }
    call.answer(run_edit_script(call.app(), *label, command.script, command.failure_prefix));
  };
}

// `action` becomes part of the messages that `run_product_chrome_script` builds. Both views are
// captured without copying their text, so pass only literals or script constants that live as long
// as the handler.
framework::CommandHandler chrome_handler(std::string_view script, std::string_view action) {
  return [script, action](framework::Invoke& call) {
    auto label = call.arg<std::string>("tabId");
    if (!label) return call.reject(label.error());
    call.answer(run_product_chrome_script(call.app(), *label, script, action));
  };
}

void send_edit_history(framework::Invoke& call) {
  auto label = call.arg<std::string>("tabId");
  if (!label) return call.reject(label.error());
  // Both arguments are decoded before the tab is looked up, so a call without a usable `redo` is
  // rejected even when the tab is gone, a case that would otherwise succeed quietly.
  auto redo = call.arg<bool>("redo");
  if (!redo) return call.reject(redo.error());
  call.answer(run_edit_script(call.app(), *label, edit_history_script(*redo), "Could not reach the Tessaran tab: "));
}

// Decodes the one text argument, then answers the fixed refusal.
framework::CommandHandler unavailable_handler(std::optional<std::string_view> key, std::string_view text) {
  return [key, text](framework::Invoke& call) {
    // With a key, a malformed call gets the decoder's error instead of the refusal, so the caller
    // can tell the two apart. With `nullopt`, as for `debug_simulate_blank_tab`, no argument is
    // read and the refusal is the only answer.
    if (key) {
      if (auto value = call.arg<std::string>(*key); !value) return call.reject(value.error());
    }
    call.reject(std::string(text));
  };
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // The separator depends on whether text has been written yet, not on the position. {"home",
    // "docs"} with ", " gives "home, docs", an empty list gives "", and empty parts at the front
    // add no separator.
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// ---- main window

TrayLookup& tray_lookup_seam() {
  // Built on first use, so `set_tray_lookup` works however early it is called. Returning a
  // reference lets the setter and `set_tray_icon_visible` share this one object.
  static TrayLookup seam;
  return seam;
}

framework::CommandHandler toggle_window_maximize(ToggleWindowMaximized toggle) {
  return [toggle = std::move(toggle)](framework::Invoke& call) {
    framework::App app = call.app();
    // The window is looked up on each call from the caller's own label, so the command acts on the
    // window that asked, which need not be the main one, and no window handle is kept between
    // calls.
    auto window = app.get_window(call.caller().window_label);
    if (!window) return call.reject("the window `" + call.caller().window_label + "` is gone");
    call.answer(toggle(*window));
  };
}

void is_window_maximized(framework::Invoke& call) {
  framework::App app = call.app();
  auto window = app.get_window(call.caller().window_label);
  if (!window) return call.resolve(false);
  auto maximized = window->is_maximized();
  // The first test asks whether the platform answered, the second what it answered. A failed query
  // therefore reads as false, like a missing window above, and this command never rejects.
  call.resolve(maximized && *maximized);
}

// The match is exact and case-sensitive: "dark" maps to a theme, while "Dark" or an empty text
// gives `nullopt`, which `set_window_theme` turns into a rejection.
std::optional<platform::Theme> native_theme(std::string_view theme) {
  if (theme == "dark") return platform::Theme::Dark;
  if (theme == "light") return platform::Theme::Light;
  if (theme == "system") return platform::Theme::System;
  return std::nullopt;
}

// Works in a fixed order: check the name, store the preference, push it to the tabs, then set the
// native theme on the windows. An unknown name is refused before the first change.
void set_window_theme(framework::Invoke& call) {
  auto theme = call.arg<std::string>("theme");
  if (!theme) return call.reject(theme.error());
  auto native = native_theme(*theme);
  if (!native) return call.reject("Unknown theme preference: " + *theme);
  framework::App app = call.app();
  if (auto* state = try_desktop_state(app)) {
    // `slot` lives only for this statement, so the theme is no longer locked when the scripts are
    // sent and the windows updated below. Without a desktop state the preference is not stored,
    // but the rest still runs.
    if (auto slot = state->theme.lock()) **slot = *theme;
  }
  const std::string script = theme_push_script(*theme);
  for (const auto& label : app.webview_labels()) {
    if (label == kMainLabel) continue;
    auto webview = get_webview_by_label(app, label);
    // The labels are a list taken beforehand, so a tab may have closed by the time it is looked
    // up; it is skipped.
    if (!webview) continue;
    // A tab that does not take the script is only noted on stderr. It neither stops the loop nor
    // makes the command fail.
    if (auto sent = webview->eval(script); !sent) {
      std::fputs(fmt::format("Could not apply the {} theme to tab {}: {}\n", *theme, label, sent.error()).c_str(),
                 stderr);
    }
  }
  // The preference is already stored and the tabs have been told at this point. A rejection from
  // here on undoes neither.
  auto main = app.get_window(kMainLabel);
  if (!main || !app.get_webview(kMainLabel)) return call.reject("Main window is not available");
  // The main window's error is kept until the other windows have had their turn, so one failure
  // does not leave them on the old theme.
  std::optional<std::string> failure;
  if (auto set = main->set_theme(*native); !set) failure = "Could not update the window theme: " + set.error();
  for (const auto& label : app.window_labels()) {
    if (label == kMainLabel || !app.get_webview(label)) continue;
    // The result is dropped on purpose: only the main window decides whether the command succeeds.
    // The label may also have lost its window since the list was taken, hence the test.
    if (auto window = app.get_window(label)) (void)window->set_theme(*native);
  }
  if (failure) return call.reject(*failure);
  call.resolve(nullptr);
}

void set_keep_running_in_tray(framework::Invoke& call) {
  auto keep = call.arg<bool>("keepRunning");
  if (!keep) return call.reject(keep.error());
  // Records the choice in the shared desktop state and does nothing else; no window or tray icon
  // changes here.
  desktop_state(call.app()).keep_running_in_tray.store(*keep);
  call.resolve(nullptr);
}

// What About, Feedback and Preferences say about the desktop: its display backend (the
// page's user agent always says X11), whether it shows a tray icon, and the web engine's and
// toolkit's versions (the user agent's WebKit number is frozen).
void get_desktop_session(framework::Invoke& call) {
  auto session = call.app().platform().system().desktop_session();
  if (!session) return call.reject("Could not read the desktop session: " + session.error());
  call.resolve(framework::Json{{"displayBackend", session->display_backend},
                               {"trayShown", session->tray_shown},
                               {"webEngine", session->web_engine},
                               {"toolkit", session->toolkit}});
}

void set_tray_icon_visible(framework::Invoke& call) {
  auto visible = call.arg<bool>("visible");
  if (!visible) return call.reject(visible.error());
  framework::App app = call.app();
  // Bound by reference, so it sees the lookup installed last. It may be empty, which is why it is
  // tested before it is called.
  auto& exists = tray_lookup_seam();
  // Without the tray (or a way to find it) there is nothing to show or hide.
  if (!exists || !exists(app, kTrayId)) return call.resolve(nullptr);
  // Reached only when the lookup has confirmed the tray icon, so an error here is a real failure
  // to change it and is reported, unlike a missing tray.
  if (auto set = app.set_tray_visible(std::string(kTrayId), *visible); !set) {
    return call.reject("Could not update the tray icon: " + set.error());
  }
  call.resolve(nullptr);
}

void reload_widgets(framework::Invoke& call) {
  auto kind = call.arg<std::string>("kind");
  if (!kind) return call.reject(kind.error());
  if (!parse_widget_reload_target(*kind)) {
    return call.reject(fmt::format("invalid widget reload kind '{}' (expected credits, history, or all)", *kind));
  }
  call.resolve(nullptr);
}

}  // namespace

// Replaces any earlier lookup. An empty one is allowed and turns `set_tray_icon_visible` into a
// success without effect. Nothing here takes a lock, so a call must not overlap that command.
void set_tray_lookup(TrayLookup lookup) { tray_lookup_seam() = std::move(lookup); }

std::string probe_script(std::uint32_t nonce) {
  // The nonce goes in as plain decimal digits, so 7 becomes `7` in the script, without quotes or
  // escaping.
  return fill_template(scripts::kTabProbe, {{"__NONCE__", std::to_string(nonce)}});
}

std::string edit_history_script(bool redo) {
  return fill_template(scripts::kEditHistory, {{"__REDO__", redo ? "true" : "false"}});
}

std::string_view select_all_script() { return scripts::kSelectAll; }

std::string_view clear_app_data_script() { return scripts::kClearAppData; }

std::vector<std::pair<std::string, std::string>> filled_command_scripts() {
  // The query holds text shaped like the placeholders that `fill_template` replaces, so a filler
  // that also substituted inside values it had already inserted would visibly change this URL in
  // the scripts.
  auto target = Url::parse("https://" + std::string(config::product_web_host()) + "/app/x?a=__DOCUMENT_LOAD__");
  std::vector<std::pair<std::string, std::string>> out;
  // If the address does not parse, the three scripts that need it are left out and the eleven
  // below are still returned. Callers should go by the names, not by position.
  if (target) {
    out.emplace_back("navigate_tab (in place)", navigation_script(*target, false));
    out.emplace_back("navigate_tab (document load)", navigation_script(*target, true));
    // `dump()` turns the address into a quoted and escaped JSON string, so the text handed to
    // `creation_script` carries its own quotes.
    out.emplace_back("open_creation", creation_script(nlohmann::json(target->href()).dump()));
  }
  // The largest 32-bit value, which gives the longest text a nonce can take: ten digits.
  out.emplace_back("tab_probe", probe_script(4294967295U));
  out.emplace_back("edit_history (undo)", edit_history_script(false));
  out.emplace_back("edit_history (redo)", edit_history_script(true));
  out.emplace_back("clear_app_data", std::string(scripts::kClearAppData));
  out.emplace_back("notifications_click", std::string(scripts::kNotificationsClick));
  out.emplace_back("spotlight_chord", std::string(scripts::kSpotlightChord));
  out.emplace_back("user_menu", std::string(scripts::kUserMenu));
  out.emplace_back("agent_toggle", std::string(scripts::kAgentToggle));
  out.emplace_back("select_all", std::string(scripts::kSelectAll));
  out.emplace_back("paste_chord", std::string(scripts::kPasteChord));
  out.emplace_back("escape_key", std::string(scripts::kEscapeKey));
  return out;
}

Result<void> run_product_chrome_script(const framework::App& app, std::string_view label, std::string_view script,
                                       std::string_view action) {
  auto tab = product_webview_url(app, label);
  if (!tab)
    return fail(tab_error_message(tab.error(), fmt::format("{} can open only in Tessaran product tabs", action)));
  // The script's own result is not read back. Success means that the webview accepted the script,
  // not that the page opened something.
  if (auto sent = tab->webview.eval(std::string(script)); !sent) {
    return fail(fmt::format("Could not open Tessaran {}: {}", action, sent.error()));
  }
  return {};
}

// Sorts the given labels into tabs that took the probe script and tabs that could not. Once the
// arguments decode, a broken tab is part of the answer and never a rejection. `probed` says only
// that the script was accepted; whether the page reacts is not known here.
void probe_tab_webviews(framework::Invoke& call) {
  auto labels = call.arg<std::vector<std::string>>("labels");
  if (!labels) return call.reject(labels.error());
  auto nonce = call.arg<std::uint32_t>("nonce");
  if (!nonce) return call.reject(nonce.error());
  framework::App app = call.app();
  const std::string script = probe_script(*nonce);
  nlohmann::ordered_json probed = nlohmann::ordered_json::array();
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  std::vector<std::string> unhealthy;
  // Keeps the two lists in step: `unhealthy` holds bare labels, for the log line and the answer,
  // and `failures` adds the outcome word for each. Go through this helper when adding a failure.
  auto record = [&](const std::string& label, const char* outcome) {
    unhealthy.push_back(label);
    failures.push_back({{"label", label}, {"outcome", outcome}});
  };
  // Labels beyond the limit are neither probed nor reported, so a caller must not take their
  // absence from the answer for health.
  const std::size_t count = std::min(labels->size(), kMaxProbedTabs);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& label = (*labels)[i];
    auto tab = product_webview_url(app, label);
    if (!tab) {
      // Each case must end in `continue`, which moves on to the next label. Falling out of the
      // switch would reach `tab->webview` below with no tab in hand, so a new error kind needs its
      // own case here.
      switch (tab.error().kind) {
        case ProductTabError::Kind::InvalidLabel:
          // A label that is not valid appears in neither list.
          continue;
        case ProductTabError::Kind::Unavailable:
          log::debug(log::kRootTarget, "probe[{}]: the webview is gone", label);
          record(label, "unavailable");
          continue;
        case ProductTabError::Kind::Uninspectable:
          log::debug(log::kRootTarget, "probe[{}]: could not read the url", label);
          record(label, "unreadable-url");
          continue;
        case ProductTabError::Kind::NotProductUrl:
          log::debug(log::kRootTarget, "probe[{}]: no longer on a product page (url={})", label,
                     tab.error().url ? tab.error().url->href() : std::string());
          record(label, "disallowed-url");
          continue;
      }
    }
    if (auto sent = tab->webview.eval(script); !sent) {
      log::debug(log::kRootTarget, "probe[{}]: could not evaluate the probe: {}", label, sent.error());
      record(label, "eval-failed");
      continue;
    }
    probed.push_back(label);
  }
  // These lines read `probed.size()` and so must stay above the answer, which moves the array
  // away.
  if (unhealthy.empty()) {
    log::debug(log::kRootTarget, "probe: nonce={} asked={}", *nonce, probed.size());
  } else {
    log::debug(log::kRootTarget, "probe: nonce={} asked={} already-broken={}", *nonce, probed.size(),
               join(unhealthy, ", "));
  }
  nlohmann::ordered_json answer;
  answer["probed"] = std::move(probed);
  answer["unhealthy"] = unhealthy;
  answer["failures"] = std::move(failures);
  // The answer is built as ordered JSON and then passed on as text, because `resolve` is given a
  // `framework::Json`, a different type.
  call.resolve(json_depth::parse_bounded<framework::Json>(answer.dump()));
}

// Clears in three steps: the settings snapshot, the engine's page storage, then a script in each
// open webview. A recorded failure does not stop the later steps, and what was cleared stays
// cleared even if the command rejects at the end.
void clear_app_data(framework::Invoke& call) {
  framework::App app = call.app();
  log::info(log::kRootTarget, "clear-app-data: requested");
  add_redacted_breadcrumb("storage", "clear-app-data: requested");
  std::vector<std::string> failures;
  // The one discard the sign-out uses too: it advances the reset generation, so a save
  // queued before cannot write the old settings back.
  Result<void> discarded = feedback::discard_settings_snapshot(
      feedback::shell_settings_snapshot_path(app_dirs::app_data_dir(app.identifier())));
  if (!discarded) failures.push_back("settings snapshot: " + discarded.error());
  // The data store itself too, so product data goes even where no tab shows a product page.
  auto storage = app.run_on_main_within(framework::kEngineAnswerLimit,
                                        [app]() { return app.platform().webviews().clear_page_storage(); });
  if (storage && !*storage) failures.push_back("page storage: " + storage->error());
  const std::string script(clear_app_data_script());
  // No label is skipped, so the script also goes to `main`, unlike the theme push.
  for (const auto& label : app.webview_labels()) {
    auto webview = get_webview_by_label(app, label);
    if (!webview) continue;
    if (auto sent = webview->eval(script); !sent) failures.push_back(label + ": " + sent.error());
  }
  // One message names everything that failed, each entry starting with its step or tab label,
  // joined with commas.
  if (!failures.empty()) return call.reject("Could not clear app data for: " + join(failures, ", "));
  call.resolve(nullptr);
}

// `reload_widgets` spells out the accepted kinds in its rejection text, so a kind added here has
// to be added there too.
bool parse_widget_reload_target(std::string_view kind) {
  return kind == "all" || kind == "credits" || kind == "history";
}

Result<void> add_tab_navigation_commands(framework::CommandTable& table, ToggleWindowMaximized toggle) {
  using framework::RunOn;
  const std::pair<const char*, framework::CommandHandler> main_commands[] = {
      {"navigate_tab_webview", navigate_tab_webview},
      {"open_creation_in_tab", open_creation_in_tab},
      {"reload_tab_webview", reload_tab_webview},
      {"recover_tab_webview", recover_tab_webview},
      {"probe_tab_webviews", probe_tab_webviews},
      {"open_tab_devtools", unavailable_handler("tabId", "Tab DevTools are not available in this build")},
      {"debug_simulate_overnight_idle",
       unavailable_handler("activeTabId", "Overnight-idle simulation is not available in this build")},
      {"debug_simulate_blank_tab",
       unavailable_handler(std::nullopt, "Blank-tab simulation is not available in this build")},
      {"toggle_tessaran_agent", chrome_handler(scripts::kAgentToggle, "the assistant chat")},
      {"toggle_tessaran_user_menu", chrome_handler(scripts::kUserMenu, "the user menu")},
      {"send_edit_history", send_edit_history},
      {"clear_app_data", clear_app_data},
      {"is_window_maximized", is_window_maximized},
      {"set_window_theme", set_window_theme},
      {"set_keep_running_in_tray", set_keep_running_in_tray},
      {"set_tray_icon_visible", set_tray_icon_visible},
      {"get_desktop_session", get_desktop_session},
      {"reload_widgets", reload_widgets},
  };
  for (const auto& [name, handler] : main_commands) {
    // Stops at the first command the table refuses and returns that error. Commands added before
    // it are not taken out again, so a failure leaves the table partly filled.
    if (auto added = table.add(name, RunOn::Main, handler); !added) return added;
  }
  for (const auto& command : kTabScriptCommands) {
    if (auto added = table.add(command.name, RunOn::Main, tab_script_handler(command)); !added) return added;
  }
  // An empty `toggle` leaves the command out altogether. When present it is moved into the
  // handler, so it must not be used after this block.
  if (toggle) {
    if (auto added = table.add("toggle_window_maximize", RunOn::Main, toggle_window_maximize(std::move(toggle)));
        !added) {
      return added;
    }
  }
  // The two history commands are registered to run as tasks, while the others above run on the
  // main thread. Check what a handler touches before changing either setting.
  if (auto added = table.add("go_back_tab_webview", RunOn::Task, go_back_tab_webview); !added) return added;
  return table.add("tab_webview_can_go_back", RunOn::Task, tab_webview_can_go_back);
}

}  // namespace tessaran::tabs
