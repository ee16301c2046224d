#pragma once

// What a product tab tells the shell's front end in `main`: load progress
// ("tessaran://tab-load"), navigations ("tessaran://tab-navigation") and document
// titles ("tessaran://tab-title"). Payload keys keep the order written here.
//
//   report_tab_loaded(app, "home", *url, /*painted=*/true);
//   // main receives {"tabId":"home","url":"https://…","loaded":true,"painted":true}

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url/url.h"
#include "framework/app.h"

namespace tessaran::tabs {

inline constexpr std::string_view kTabLoadEvent = "tessaran://tab-load";
inline constexpr std::string_view kTabNavigationEvent = "tessaran://tab-navigation";
inline constexpr std::string_view kTabTitleEvent = "tessaran://tab-title";

struct TabLoadPayload {
  std::string tab_id;
  std::string url;
  bool loaded = false;
  bool painted = false;
  // Why the page could not be loaded; present only for such a load.
  std::optional<std::string> error;
};

// Compact JSON texts; they fail only when a text cannot be written (not UTF-8).
Result<std::string> tab_load_json(const TabLoadPayload& payload);
// The navigation event's payload, as the tab navigation handler emits it.
framework::Json tab_navigation_value(std::string_view tab_id, std::string_view url);

// The page of a tab could not be loaded: a warning, then the event with `loaded` false
// and the engine's reason as `error`; an emit failure is dropped.
void report_tab_load_failed(const framework::App& app, std::string_view label, std::string_view url,
                            std::string_view error);

// Emits the tab-load event to `main`.
Result<void> emit_tab_load(const framework::App& app, const TabLoadPayload& payload);

// The one way a tab is reported loaded: a debug line, then the event with `loaded`
// true; an emit failure is dropped.
void report_tab_loaded(const framework::App& app, std::string_view label, const Url& url, bool painted);

// The document-title handler: every title, the empty one too, with the tab's current
// URL ("" when it cannot be read).
void emit_tab_title(const framework::App& app, const std::string& label, const std::string& title);

// The downloads' handlers of tab webviews (installed at setup).
struct WebviewDownloadHandlers {
  std::function<platform::DownloadDecision(const framework::App&, const platform::DownloadRequest&)> destination;
  std::function<void(const framework::App&, const platform::DownloadFinished&)> finished;
};
void install_webview_download_handlers(WebviewDownloadHandlers handlers);

// The download handler: allowed when the downloads' handlers are installed; otherwise
// refused (and logged without its URL), never silently lost.
bool forward_webview_download(const framework::App& app, const std::string& label, const std::string& url);
platform::DownloadDecision forward_download_destination(const framework::App& app,
                                                        const platform::DownloadRequest& request);
void forward_download_finished(const framework::App& app, const platform::DownloadFinished& finished);

}  // namespace tessaran::tabs
