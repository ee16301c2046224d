/*
 * Turns deep links and notification clicks into a shown main window and, for a job result, an
 * event for its page. DeepLinkPlugin picks the links out of the start's arguments and keeps them
 * in DeepLinkState, from which current_deep_links copies them. Links go through deep_link_action
 * and notification payloads through notification_action_request; both end in finish_job_result.
 * The two registered listeners share one list of ids, which release_request_listeners empties at
 * exit.
 */
#include "app/deep_links.h"

#include "app/events.h"
#include "app/main_window.h"
#include "app/window_state.h"
#include "notifications/notifications.h"
#include "tabs/tabs.h"

namespace tessaran::app {

namespace {

// The ids of the two listeners, kept with the application's states.
struct RequestListeners {
  Guarded<std::vector<framework::ListenerId>> ids;
};

// Remembers the id, without which release_request_listeners could not take the listener off the
// event bus.
void keep_listener(const framework::App& app, framework::ListenerId id) {
  (void)app.emplace_state<RequestListeners>();
  if (auto ids = app.state<RequestListeners>().ids.lock()) (*ids)->push_back(id);
}

bool has_scheme(const std::vector<std::string>& schemes, std::string_view scheme) {
  return std::find(schemes.begin(), schemes.end(), scheme) != schemes.end();
}

// A missing member, one that is not a string and an empty string all come out as none, so the
// caller has one case to handle.
std::optional<std::string> non_empty_string(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

// After the window was shown: the open goes to the shell window's page, then the
// badge is cleared. Only a product tab's label may name the tab to open.
void finish_job_result(const framework::App& app, const JobResultOpenRequest& request) {
  // Any other label drops the open, but the badge is still cleared below.
  if (tabs::is_product_tab_label(request.tab_id)) {
    notifications::emit_job_result_open(app, request.tab_id, request.url);
  }
  clear_job_badge_on_focus(app);
}

}  // namespace

// Settings of the wrong shape give an empty list rather than an error, and entries that are not
// strings are skipped: ["tessaran", 5] gives just "tessaran".
std::vector<std::string> deep_link_schemes(const nlohmann::json& settings) {
  std::vector<std::string> schemes;
  if (!settings.is_object()) return schemes;
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || !desktop->is_object()) return schemes;
  auto list = desktop->find("schemes");
  if (list == desktop->end() || !list->is_array()) return schemes;
  for (const auto& scheme : *list) {
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  }
  return schemes;
}

Result<void> DeepLinkPlugin::initialize(framework::App& app) {
  // Read here and not in the constructor, as the shared list may be filled in between. A null
  // pointer means no schemes, and then no argument counts as a link.
  std::vector<std::string> schemes = schemes_ ? *schemes_ : std::vector<std::string>{};
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args_.size(); ++i) {
    auto url = Url::parse(args_[i]);
    // What is kept is the parsed URL's own text, not the argument as typed.
    if (url && has_scheme(schemes, url->scheme())) links.push_back(url->href());
  }
  // The schemes are moved only now, because the loop above still compares against them.
  app.emplace_state<DeepLinkState>(std::move(schemes), std::move(links));
  return {};
}

bool DeepLinkPlugin::handle_command(framework::Invoke& call, std::string_view command) {
  // False says the command is not one of this plugin's; true says the call has been answered.
  if (command != "get_current") return false;
  auto links = current_deep_links(call.app());
  // No links are answered with null, not with an empty array.
  if (links.empty()) return call.resolve(nullptr), true;
  call.resolve(framework::Json(links));
  return true;
}

std::vector<std::string> current_deep_links(const framework::App& app) {
  auto* state = app.try_state<DeepLinkState>();
  if (state == nullptr) return {};
  auto links = state->current_links.lock();
  if (!links) return {};
  // The vector is copied while the lock is still held, so the caller's list is its own.
  return **links;
}

// Gives back the text as it came, not the parsed form. Parsing serves only to check the origin.
std::optional<std::string> product_url_or_none(std::optional<std::string> url) {
  if (!url) return std::nullopt;
  auto parsed = Url::parse(*url);
  if (!parsed || !tabs::is_product_origin_url(*parsed)) return std::nullopt;
  return url;
}

DeepLinkAction deep_link_action(const Url& url) {
  // Compared with the fixed scheme, not the configured list: a link of another configured scheme
  // is kept by the plugin but leads to no action here.
  if (url.scheme() != kDeepLinkScheme || !url.host()) return {};
  if (*url.host() == "open") return {.kind = DeepLinkAction::Kind::Open, .job_result = std::nullopt};
  if (*url.host() != "job-result") return {};

  std::optional<std::string> tab_id;
  std::optional<std::string> result_url;
  for (auto& [key, value] : url.query_pairs()) {
    // Empty values are skipped before the first one is taken, so "tabId=&tabId=a&tabId=b" gives
    // tab "a".
    if (value.empty()) continue;
    if (key == "tabId" && !tab_id) tab_id = value;
    if (key == "url" && !result_url) result_url = value;
  }
  if (!tab_id) return {};
  // A URL that fails the filter becomes none, while the request for the tab stays.
  return {.kind = DeepLinkAction::Kind::JobResult,
          .job_result = JobResultOpenRequest{*tab_id, product_url_or_none(std::move(result_url))}};
}

namespace {

// An object's member, found in the object itself: a JSON iterator's access reads as a possible
// null at -O2 once its assertions are compiled out.
const nlohmann::ordered_json* member_of(const nlohmann::ordered_json& object, const std::string& key) {
  // get_ref throws when the value is not an object, so callers check is_object first.
  const auto& members = object.get_ref<const nlohmann::ordered_json::object_t&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<JobResultOpenRequest> notification_action_request(const nlohmann::ordered_json& payload) {
  const nlohmann::ordered_json* data = &payload;
  if (payload.is_object()) {
    // Once "extra" exists it replaces the payload whatever its type. With {"extra": {"tabId":
    // "a"}, "tabId": "b"} the tab is "a"; with "extra" a number there is no request, even if the
    // payload itself has a tab.
    if (const auto* extra = member_of(payload, "extra")) data = extra;
  }
  if (!data->is_object()) return std::nullopt;
  const nlohmann::ordered_json* tab = member_of(*data, "tabId");
  // The second spelling is tried only when "tabId" is absent. An empty or non-string "tabId" ends
  // in none, even beside a good "tab_id".
  if (tab == nullptr) tab = member_of(*data, "tab_id");
  if (tab == nullptr || !tab->is_string() || tab->get_ref<const std::string&>().empty()) return std::nullopt;
  // The payload can come from any page allowed to show notifications, so its URL
  // gets the same product-URL filter as a deep link's.
  return JobResultOpenRequest{tab->get<std::string>(), product_url_or_none(non_empty_string(*data, "url"))};
}

// The window adapter belongs to this function and is gone when it returns, so window_state_io only
// borrows it. The hook carries its own copy of the application handle.
void show_main_window(const framework::App& app) {
  auto window = main_window_ops(app);
  window_state_io(window.get(), WindowStateHooks{.app_data_dir = [app] {
                    return app.platform().system().app_data_dir(app.identifier());
                  }});
}

void handle_deep_link_urls(const framework::App& app, const std::vector<std::string>& urls) {
  for (const auto& text : urls) {
    auto url = Url::parse(text);
    if (!url) continue;
    auto action = deep_link_action(*url);
    switch (action.kind) {
      case DeepLinkAction::Kind::None:
        break;
      case DeepLinkAction::Kind::Open:
        show_main_window(app);
        break;
      case DeepLinkAction::Kind::JobResult:
        show_main_window(app);
        // Dereferencing is sound because deep_link_action fills job_result whenever it gives this
        // kind.
        finish_job_result(app, *action.job_result);
        break;
    }
  }
}

// Checks the whole array before acting on any of it, so a bad last element also stops the good
// links before it.
void handle_deep_link_event(const framework::App& app, const nlohmann::ordered_json& payload) {
  if (!payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& element : payload) {
    if (!element.is_string()) return;
    auto text = element.get<std::string>();
    if (!Url::parse(text)) return;
    urls.push_back(std::move(text));
  }
  handle_deep_link_urls(app, urls);
}

void handle_notification_action(const framework::App& app, const nlohmann::ordered_json& payload) {
  // Comes before the payload is read, so a click without a usable tab still brings the window up.
  show_main_window(app);
  auto request = notification_action_request(payload);
  if (!request) return;
  finish_job_result(app, *request);
}

// The listeners live in the application's own event bus: they hold it weakly, as a
// handle of their own would keep it alive for ever.
void register_deep_link_listener(const framework::App& app) {
  keep_listener(app, app.listen(kDeepLinkNewUrlEvent, [weak = framework::WeakApp(app)](const framework::Event& event) {
    if (auto live = weak.lock()) handle_deep_link_event(*live, event.payload);
  }));
}

void register_notification_action_listener(const framework::App& app) {
  keep_listener(app,
                app.listen(kNotificationActionEvent, [weak = framework::WeakApp(app)](const framework::Event& event) {
                  if (auto live = weak.lock()) handle_notification_action(*live, event.payload);
                }));
}

void release_request_listeners(const framework::App& app) {
  auto* listeners = app.try_state<RequestListeners>();
  if (listeners == nullptr) return;
  std::vector<framework::ListenerId> ids;
  // The ids are taken out under the lock, which is released before the unlisten calls below. The
  // list is left empty, so a second call finds nothing to do.
  if (auto held = listeners->ids.lock()) ids = std::exchange(**held, {});
  for (auto id : ids) app.unlisten(id);
}

}  // namespace tessaran::app
