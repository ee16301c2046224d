// WebviewSystem on the headless desktop, with the shared cookie store.

#include <fmt/format.h>

#include "platform/headless/headless_internal.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::platform::headless {

namespace {

// Just enough URL reading for cookie matching: scheme, host and path.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path = "/";
};

// Cuts the url from left to right with views and copies just the final parts. After the scheme,
// "u@h:80/x/y?q" gives host "h" and path "/x/y". Letter case is left as it is.
UrlParts split_url(std::string_view url) {
  UrlParts parts;
  auto colon = url.find("://");
  // Text without "://" yields an empty scheme and host and the path "/".
  if (colon == std::string_view::npos) return parts;
  parts.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The authority ends at the first of these characters. With none of them end is npos, and substr
  // then takes the whole rest.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // User information goes first, up to the last "@", so that a colon within it is not taken for
  // the port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
  parts.host = std::string(authority);
  // The path is replaced only when a slash ends the authority; "h?q" keeps the default "/".
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view path = rest.substr(end);
    parts.path = std::string(path.substr(0, path.find_first_of("?#")));
  }
  return parts;
}

// A cookie fits when its domain, its secure flag and its path all agree with the url; the first
// that does not ends the check.
bool cookie_matches(const Cookie& cookie, const UrlParts& url) {
  std::string domain = cookie.domain;
  // A leading dot is dropped, so ".b.c" and "b.c" match the same hosts.
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  // Either the same host or a subdomain of it. For domain "b.c", host "a.b.c" has a dot at index 5
  // - 3 - 1 = 1 and fits; "ab.c" has "a" at index 4 - 3 - 1 = 0 and does not.
  bool host_ok = url.host == domain || (url.host.size() > domain.size() && url.host.ends_with(domain) &&
                                        url.host[url.host.size() - domain.size() - 1] == '.');
  if (!host_ok) return false;
  if (cookie.secure && url.scheme != "https") return false;
  // A prefix test on the text: an empty cookie path fits any url path.
  return url.path.starts_with(cookie.path);
}

}  // namespace

// Call with mutex_ held. The returned pointer leads into webviews_, so use it only under that same
// lock and not after the record is erased. A gate refusal is reported before an unknown label.
Result<HeadlessPlatform::WebviewRec*> HeadlessPlatform::open_webview_locked(Op op, const std::string& label) {
  if (auto ok = gate_locked(op); !ok) return propagate(ok);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return fail(not_found("webview", label));
  return &it->second;
}

Result<void> HeadlessPlatform::do_add_child_webview(const std::string& window_label, const ChildWebviewSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WebviewAdd); !ok) return ok;
  if (!windows_.contains(window_label)) return fail(not_found("window", window_label));
  const std::string& label = spec.webview.label;
  // Windows and webviews share one set of labels, so a child may not take the name of either.
  if (windows_.contains(label) || webviews_.contains(label)) return fail(label_taken(label));
  WebviewRec webview;
  webview.snap.label = label;
  webview.snap.window_label = window_label;
  webview.snap.child = true;
  webview.snap.url = spec.webview.url;
  // The first url is also the first history entry, so do_go_back finds nothing before it.
  webview.snap.history = {spec.webview.url};
  webview.snap.init_scripts = spec.webview.init_scripts;
  webview.snap.init_script_origins = spec.webview.init_script_origins;
  webview.snap.user_agent = spec.webview.user_agent;
  webview.snap.data_store_id = spec.webview.data_store_id;
  webview.snap.bounds = spec.bounds;
  // The record is stored last, when complete, so the failures above leave no trace in webviews_.
  webviews_[label] = std::move(webview);
  return {};
}

Result<void> HeadlessPlatform::do_close_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto rec = open_webview_locked(Op::WebviewClose, label);
  if (!rec) return propagate(rec);
  // Only child webviews can be closed alone; any other goes with its window.
  if (!(*rec)->snap.child) return fail(fmt::format("webview `{}` belongs to its window; close the window", label));
  webviews_.erase(label);
  return {};
}

// A webview operation that changes its record.
#define TESSARAN_SET_WEBVIEW(op, label, change) \
  std::lock_guard lock(mutex_);                 \
  auto rec = open_webview_locked(op, label);    \
  if (!rec) return propagate(rec);              \
  change;                                       \
  return {}

// The macro holds the lock while the change runs and ends in a return, so it has to be the whole
// body of the method.
Result<void> HeadlessPlatform::do_set_bounds(const std::string& label, LogicalRect bounds) {
  TESSARAN_SET_WEBVIEW(Op::WebviewSetBounds, label, (*rec)->snap.bounds = bounds);
}
Result<LogicalRect> HeadlessPlatform::do_bounds(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto rec = open_webview_locked(Op::WebviewBounds, label);
  if (!rec) return propagate(rec);
  return (*rec)->snap.bounds;
}
Result<void> HeadlessPlatform::do_show_webview(const std::string& label) {
  TESSARAN_SET_WEBVIEW(Op::WebviewShow, label, (*rec)->snap.visible = true);
}
Result<void> HeadlessPlatform::do_hide_webview(const std::string& label) {
  TESSARAN_SET_WEBVIEW(Op::WebviewHide, label, (*rec)->snap.visible = false);
}
// Focus leaves no mark on the record, but the gate and the label check still apply, so an unknown
// label fails. Raising and opening the devtools work the same way.
Result<void> HeadlessPlatform::do_focus_webview(const std::string& label) {
  TESSARAN_SET_WEBVIEW(Op::WebviewFocus, label, (void)0);
}
Result<void> HeadlessPlatform::do_raise_webview(const std::string& label) {
  TESSARAN_SET_WEBVIEW(Op::WebviewRaise, label, (void)0);
}
// The script is stored for the test and not run, so success says only that the webview exists and
// the gate agreed.
Result<void> HeadlessPlatform::do_eval(const std::string& label, const std::string& script) {
  TESSARAN_SET_WEBVIEW(Op::WebviewEval, label, (*rec)->scripts.push_back(script));
}
Result<void> HeadlessPlatform::do_deliver_message(const std::string& label, const std::string& json_text) {
  TESSARAN_SET_WEBVIEW(Op::WebviewDeliver, label, (*rec)->messages.push_back(json_text));
}
Result<void> HeadlessPlatform::do_open_devtools(const std::string& label) {
  TESSARAN_SET_WEBVIEW(Op::WebviewOpenDevtools, label, (void)0);
}

#undef TESSARAN_SET_WEBVIEW

Result<std::string> HeadlessPlatform::do_url(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto rec = open_webview_locked(Op::WebviewUrl, label);
  if (!rec) return propagate(rec);
  return (*rec)->snap.url;
}

Result<bool> HeadlessPlatform::do_can_go_back(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto rec = open_webview_locked(Op::WebviewCanGoBack, label);
  if (!rec) return propagate(rec);
  return (*rec)->history_index > 0;
}

Result<void> HeadlessPlatform::do_set_zoom(const std::string& label, double factor) {
  std::lock_guard lock(mutex_);
  auto rec = open_webview_locked(Op::WebviewSetZoom, label);
  if (!rec) return propagate(rec);
  (*rec)->snap.zoom = factor;
  return {};
}

// Program-started navigations go through the same policy as page ones, as in WebKit, and
// like there the decision comes later, from the loop.
Result<void> HeadlessPlatform::do_navigate(const std::string& label, const std::string& url) {
  {
    std::lock_guard lock(mutex_);
    auto rec = open_webview_locked(Op::WebviewNavigate, label);
    if (!rec) return propagate(rec);
  }
  // Queued after the block has released mutex_. Up to here only the label has been checked; the
  // record's url and history are untouched.
  queue_navigation(NavigationRequest{label, url, true, false}, true);
  return {};
}

Result<void> HeadlessPlatform::do_reload(const std::string& label, bool) {
  std::string current;
  {
    std::lock_guard lock(mutex_);
    auto rec = open_webview_locked(Op::WebviewReload, label);
    if (!rec) return propagate(rec);
    // The url is copied because rec may not be used once the lock is released, and the load events
    // are fired after that.
    current = (*rec)->snap.url;
  }
  fire_load(label, LoadState::Started, current);
  fire_load(label, LoadState::Finished, current);
  return {};
}

// As WebKit does, the end of the process is reported later, from the loop.
Result<void> HeadlessPlatform::do_terminate_web_process(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto rec = open_webview_locked(Op::WebviewTerminateWebProcess, label);
    if (!rec) return propagate(rec);
  }
  post([this, label] {
    // The webview may be closed between the post and this task, so its label is looked up again
    // and the report dropped if it is gone. The label is captured by value because the caller's
    // string may not live that long.
    if (has_webview(label)) host().on_process_terminated(label, ProcessTerminationReason::TerminatedByApi);
  });
  return {};
}

Result<bool> HeadlessPlatform::do_is_webview_visible(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto rec = open_webview_locked(Op::WebviewIsVisible, label);
  if (!rec) return propagate(rec);
  return (*rec)->snap.visible;
}

Result<void> HeadlessPlatform::do_go_back(const std::string& label) {
  std::string target;
  {
    std::lock_guard lock(mutex_);
    auto found = open_webview_locked(Op::WebviewGoBack, label);
    if (!found) return propagate(found);
    auto& rec = **found;
    // At the oldest entry the call succeeds without doing anything, and no load events are fired.
    if (rec.history_index == 0) return {};
    // Only the index moves; later entries stay in the history. With {a, b} and index 1, the index
    // becomes 0, the url becomes a, and do_can_go_back then returns false.
    --rec.history_index;
    target = rec.snap.history[rec.history_index];
    rec.snap.url = target;
  }
  fire_load(label, LoadState::Started, target);
  fire_load(label, LoadState::Finished, target);
  return {};
}

Result<std::vector<Cookie>> HeadlessPlatform::do_cookies_for_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WebviewCookiesForUrl); !ok) return propagate(ok);
  UrlParts parts = split_url(url);
  std::vector<Cookie> out;
  for (const auto& cookie : cookies_) {
    if (cookie_matches(cookie, parts)) out.push_back(cookie);
  }
  return out;
}

Result<void> HeadlessPlatform::do_delete_cookie(const Cookie& cookie) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WebviewDeleteCookie); !ok) return ok;
  // Name, domain and path together identify a cookie, compared exactly as stored, so ".b.c" and
  // "b.c" are different here though they match the same hosts. Deleting a cookie that is not there
  // succeeds.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  return {};
}

Result<std::vector<Cookie>> HeadlessPlatform::do_all_cookies() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WebviewAllCookies); !ok) return propagate(ok);
  return cookies_;
}

Result<void> HeadlessPlatform::do_set_cookie(const Cookie& cookie) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WebviewSetCookie); !ok) return ok;
  // Removing the old cookie first makes this a replacement: a new value or secure flag takes over,
  // and the cookie moves to the end of the list.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(cookie);
  return {};
}

Result<void> HeadlessPlatform::do_clear_browsing_data() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::WebviewClearBrowsingData); !ok) return ok;
  // Cookies are all that is cleared; webview records and their history stay.
  cookies_.clear();
  return {};
}

// The headless desktop keeps no page storage: only the call is recorded.
Result<void> HeadlessPlatform::do_clear_page_storage() {
  // The gate's result is the whole answer, so a scripted failure still reaches the caller.
  std::lock_guard lock(mutex_);
  return gate_locked(Op::WebviewClearPageStorage);
}

}  // namespace tessaran::platform::headless
