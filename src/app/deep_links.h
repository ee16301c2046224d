#pragma once

// Outside requests that bring the user back: deep links of the `tessaran` scheme
// (at start, and later ones forwarded by a second start) and clicks on notification
// actions. Both end in the same job-result request, whose URL passes one filter: it
// is kept only when it is a product URL.
//
//   register_notification_action_listener(app);    // after the native shell
//   handle_deep_link_urls(app, current_deep_links(app));
//   register_deep_link_listener(app);               // the register-deep-links phase

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/url/url.h"
#include "framework/app.h"

namespace tessaran::app {

inline constexpr std::string_view kDeepLinkScheme = "tessaran";
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kNotificationActionEvent = "notification://action";

// The deep-link plugin's state: the configured schemes and the current links (what
// "plugin:deep-link|get_current" answers).
struct DeepLinkState {
  explicit DeepLinkState(std::vector<std::string> configured, std::vector<std::string> links)
      : schemes(std::move(configured)), current_links(std::move(links)) {}
  const std::vector<std::string> schemes;
  Guarded<std::vector<std::string>> current_links;
};

// The framework plugin "deep-link". The deep links this start was given are the
// arguments (after the program path) that parse as URLs of a configured scheme.
// `schemes` is read when the plugin starts, so the builder may fill it once the
// configuration is known.
class DeepLinkPlugin final : public framework::Plugin {
 public:
  DeepLinkPlugin(std::vector<std::string> args, std::shared_ptr<const std::vector<std::string>> schemes)
      : args_(std::move(args)), schemes_(std::move(schemes)) {}
  std::string name() const override { return "deep-link"; }
  Result<void> initialize(framework::App& app) override;
  bool handle_command(framework::Invoke& call, std::string_view command) override;

 private:
  std::vector<std::string> args_;
  std::shared_ptr<const std::vector<std::string>> schemes_;
};

// The schemes of the "deep-link" plugin settings ({"desktop": {"schemes": [...]}}).
std::vector<std::string> deep_link_schemes(const nlohmann::json& settings);

// A copy of the plugin's current links; none when the plugin is absent.
std::vector<std::string> current_deep_links(const framework::App& app);

// What emit_job_result_open receives: the tab and, when it is a product URL, the URL.
struct JobResultOpenRequest {
  std::string tab_id;
  std::optional<std::string> url;
  bool operator==(const JobResultOpenRequest&) const = default;
};

// The one URL filter of both paths: the text stays only when it parses as a product URL.
std::optional<std::string> product_url_or_none(std::optional<std::string> url);

struct DeepLinkAction {
  enum class Kind { None, Open, JobResult };
  Kind kind = Kind::None;
  std::optional<JobResultOpenRequest> job_result;  // JobResult only
  bool operator==(const DeepLinkAction&) const = default;
};

// `tessaran://open` shows the window; `tessaran://job-result` with a non-empty
// `tabId` (the first non-empty one) asks for a job-result open; anything else is nothing.
DeepLinkAction deep_link_action(const Url& url);

// The request a notification action carries ("extra", else the whole payload; "tabId"
// or "tab_id"; "url" through the product-URL filter); none without a usable tab.
std::optional<JobResultOpenRequest> notification_action_request(const nlohmann::ordered_json& payload);

// Shows and focuses the main window (window_state_io over the framework's window).
void show_main_window(const framework::App& app);

// Acts on every link in order; a text that does not parse is passed over.
void handle_deep_link_urls(const framework::App& app, const std::vector<std::string>& urls);
// A JSON array of URL texts; anything else, or one element that is no URL, drops the whole event.
void handle_deep_link_event(const framework::App& app, const nlohmann::ordered_json& payload);
void handle_notification_action(const framework::App& app, const nlohmann::ordered_json& payload);

// Listeners for the rest of the run; the framework gives them native emits only.
void register_deep_link_listener(const framework::App& app);
void register_notification_action_listener(const framework::App& app);
// At exit: the listeners hold the application handle, so they are let go for the
// application to be freed.
void release_request_listeners(const framework::App& app);

}  // namespace tessaran::app
