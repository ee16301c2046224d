/*
 * Turns what happens in a tab into JSON events for the `main` webview and passes a tab's downloads
 * on to handlers installed from outside. Load and title payloads are test-serialised first, so
 * text that cannot be written as JSON never reaches the emit call. The download functions share
 * one handler set behind a mutex; until it is installed, downloads are refused.
 */
#include "tabs/tab_reports.h"

#include <mutex>

#include "base/log/log.h"
#include "tabs/product_tabs.h"

namespace tessaran::tabs {

namespace {

constexpr std::string_view kMainLabel = "main";

framework::Json tab_load_value(const TabLoadPayload& payload) {
  framework::Json value{
      {"tabId", payload.tab_id}, {"url", payload.url}, {"loaded", payload.loaded}, {"painted", payload.painted}};
  // The key is left out, not set to null, when there is no error, so a receiver can test for its
  // presence.
  if (payload.error) value["error"] = *payload.error;
  return value;
}

framework::Json tab_title_value(std::string_view tab_id, std::string_view title, std::string_view url) {
  return framework::Json{{"tabId", std::string(tab_id)}, {"title", std::string(title)}, {"url", std::string(url)}};
}

Result<std::string> dump(const framework::Json& value) {
  try {
    // nlohmann's `dump` throws on text that is not valid UTF-8; the catch turns that into an
    // ordinary error result.
    return value.dump();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

Result<std::string> tab_load_json(const TabLoadPayload& payload) { return dump(tab_load_value(payload)); }

framework::Json tab_navigation_value(std::string_view tab_id, std::string_view url) {
  return framework::Json{{"tabId", std::string(tab_id)}, {"url", std::string(url)}};
}

Result<void> emit_tab_load(const framework::App& app, const TabLoadPayload& payload) {
  // The text serves only as a check and is then discarded; the event is sent from a freshly built
  // value.
  auto text = tab_load_json(payload);
  if (!text) return propagate(text);
  return app.emit_to(kMainLabel, kTabLoadEvent, tab_load_value(payload));
}

void report_tab_loaded(const framework::App& app, std::string_view label, const Url& url, bool painted) {
  log::debug(log::kRootTarget, "tab-load[{}]: loaded=true painted={} url={}", label, painted, url.href());
  (void)emit_tab_load(app, TabLoadPayload{std::string(label), url.href(), true, painted, std::nullopt});
}

void report_tab_load_failed(const framework::App& app, std::string_view label, std::string_view url,
                            std::string_view error) {
  auto parsed = Url::parse(url);
  // Only origin and path are logged, which keeps the query and fragment out of the log. The event
  // below still carries the full address.
  log::warn(log::kRootTarget, "tab-load[{}]: the page could not be loaded ({}) url={}", label, error,
            parsed ? parsed->origin() + parsed->path() : std::string("<unparsable>"));
  (void)emit_tab_load(app, TabLoadPayload{std::string(label), std::string(url), false, false, std::string(error)});
}

void emit_tab_title(const framework::App& app, const std::string& label, const std::string& title) {
  std::string url;
  if (auto webview = get_webview_by_label(app, label)) {
    if (auto current = webview_current_url(*webview)) url = current->href();
  }
  auto value = tab_title_value(label, title, url);
  // A title that cannot be serialised is dropped without a log line.
  if (!dump(value)) return;
  (void)app.emit_to(kMainLabel, kTabTitleEvent, std::move(value));
}

namespace {
std::mutex download_handlers_mutex;
WebviewDownloadHandlers download_handlers;  // guarded by download_handlers_mutex

// Hands out a copy, so the mutex is free again before a handler runs. A handler may therefore
// install new handlers without a deadlock.
WebviewDownloadHandlers installed_download_handlers() {
  std::lock_guard lock(download_handlers_mutex);
  return download_handlers;
}
}  // namespace

void install_webview_download_handlers(WebviewDownloadHandlers handlers) {
  std::lock_guard lock(download_handlers_mutex);
  download_handlers = std::move(handlers);
}

bool forward_webview_download(const framework::App&, const std::string& label, const std::string&) {
  // Only `destination` decides; a missing `finished` handler does not block a download.
  if (installed_download_handlers().destination) return true;
  log::warn(log::kRootTarget, "download in tab {} refused: downloads are not available in this build", label);
  return false;
}

platform::DownloadDecision forward_download_destination(const framework::App& app,
                                                        const platform::DownloadRequest& request) {
  auto handlers = installed_download_handlers();
  if (!handlers.destination) return {};
  return handlers.destination(app, request);
}

void forward_download_finished(const framework::App& app, const platform::DownloadFinished& finished) {
  if (auto handlers = installed_download_handlers(); handlers.finished) handlers.finished(app, finished);
}

}  // namespace tessaran::tabs
