/*
 * Carries out the front end's requests to load, reload, recover and step back in a product tab.
 * Navigation checks the label, the target and the page now shown before it loads natively or
 * evaluates a filled script. Reload and recovery also accept a tab that has left the product host
 * and send it back through restore_tab_location. History steps run on the main thread while the
 * calling worker waits for a limited time, and a shared flag settles whether the closure or the
 * timeout takes the request.
 */
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/reply.h"
#include "config/config.h"
#include "navigate_tab.js.h"
#include "open_creation.js.h"
#include "tabs/desktop_state.h"
#include "tabs/page_scripts.h"
#include "tabs/tab_commands.h"

namespace tessaran::tabs {

namespace {

// These texts reach the front end as rejections, and several commands share them, so a change of
// wording shows in all of those.
constexpr std::string_view kInvalidLabel = "The tab identifier is invalid";
constexpr std::string_view kUnavailable = "The Tessaran tab is not available";
constexpr std::string_view kUninspectable = "Could not inspect the Tessaran tab";
constexpr std::string_view kOutsideOrigins = "The tab URL is outside the allowed Tessaran product origins";

// A string literal of JSON for the text; the writer's message when it cannot be one.
Result<std::string> json_literal(const std::string& text) {
  // dump() throws when the text is not valid UTF-8; the catch turns that into an ordinary failure.
  try {
    return nlohmann::json(text).dump();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// The three checks the navigation commands share, in their order.
Expected<std::pair<Url, ProductTabPage>, std::string> checked_target(const framework::App& app, std::string_view label,
                                                                     std::string_view url_text,
                                                                     std::string_view not_product_text) {
  if (!is_product_tab_label(label)) return tl::unexpected(std::string(kInvalidLabel));
  auto url = Url::parse(url_text);
  if (!url) return tl::unexpected("Invalid tab URL: " + url.error());
  // This text is about the requested target, while not_product_text below is about the page the
  // tab shows now.
  if (!is_product_url(*url)) return tl::unexpected(std::string(kOutsideOrigins));
  // Looked up last, so a request with a bad label or address is refused without touching a
  // webview.
  auto tab = product_webview_url(app, label);
  if (!tab) return tl::unexpected(tab_error_message(tab.error(), not_product_text));
  return std::pair<Url, ProductTabPage>(std::move(*url), std::move(*tab));
}

}  // namespace

std::string tab_error_message(const ProductTabError& error, std::string_view not_product_text) {
  switch (error.kind) {
    case ProductTabError::Kind::InvalidLabel:
      return std::string(kInvalidLabel);
    case ProductTabError::Kind::Unavailable:
      return std::string(kUnavailable);
    case ProductTabError::Kind::Uninspectable:
      return std::string(kUninspectable);
    // Leaves the switch for the caller's own wording. There is no default case, so compilers that
    // check enum switches can point out a newly added kind.
    case ProductTabError::Kind::NotProductUrl:
      break;
  }
  return std::string(not_product_text);
}

Result<std::optional<ProductTabPage>> validate_tab_label_arg(const framework::App& app, std::string_view label) {
  auto tab = product_webview_url(app, label);
  if (tab) return std::optional<ProductTabPage>(std::move(*tab));
  if (tab.error().kind == ProductTabError::Kind::InvalidLabel) return fail(std::string(kInvalidLabel));
  return std::optional<ProductTabPage>();
}

Result<void> webview_navigate(const framework::Webview& webview, const Url& url) {
  return webview.navigate(url.href());
}

Result<void> webview_reload(const framework::Webview& webview) { return webview.reload(false); }

std::string product_home_url() { return "https://" + std::string(config::product_web_host()) + "/app"; }

// A tab that no longer exists counts as success, so a command that should report it has to look
// first, as recover_tab_webview does. "home" gets an address rebuilt from its current one; other
// tabs get their recorded address, or a plain reload without one.
Result<void> restore_tab_location(const framework::App& app, std::string_view label) {
  auto webview = get_webview_by_label(app, label);
  if (!webview) return {};
  if (label == "home") {
    std::optional<Url> destination;
    if (auto current = webview_current_url(*webview)) {
      Url adjusted = *current;
      adjusted.set_scheme("https");
      adjusted.set_host(std::string(config::product_web_host()));
      adjusted.set_port("");
      adjusted.set_path("/app");
      adjusted.set_query(std::nullopt);
      // A foreign page's credentials never travel to the product host.
      adjusted.set_username("");
      adjusted.set_password("");
      // If the rewritten address still does not count as a product page, destination stays empty
      // and the plain home address is loaded, without a fragment. The same happens when the
      // current address cannot be read.
      if (is_product_url(adjusted)) destination = std::move(adjusted);
    }
    if (!destination) {
      auto home = Url::parse(product_home_url());
      if (!home) return fail(home.error());
      destination = std::move(*home);
    }
    return webview_navigate(*webview, *destination);
  }
  std::optional<std::string> recorded;
  // No managed state, no recorded address and a recorded address that does not parse all end in
  // the reload below.
  if (auto* state = try_desktop_state(app)) recorded = recorded_tab_url(*state, std::string(label));
  if (recorded) {
    if (auto url = Url::parse(*recorded)) return webview_navigate(*webview, *url);
  }
  return webview_reload(*webview);
}

std::string navigation_script(const Url& target, bool document_load) {
  // The literal brings its own quotes and escapes, so it goes into the script as it is. The
  // fallback is an empty string literal, which keeps the script well formed; navigate_tab_webview
  // tests the encoding beforehand and rejects instead.
  auto literal = json_literal(target.href());
  return fill_template(scripts::kNavigateTab, {{"__TARGET_URL__", literal ? *literal : std::string("\"\"")},
                                               {"__DOCUMENT_LOAD__", document_load ? "true" : "false"}});
}

// Expects text already encoded as JSON, quotes included. Encoding is left to the caller, which can
// then reject a failure with its own message.
std::string creation_script(std::string_view url_json_literal) {
  return fill_template(scripts::kOpenCreation, {{"__CREATION_URL_JSON__", std::string(url_json_literal)}});
}

// With nativeLoad the webview itself loads the address and documentLoad has no effect beyond the
// log line. Otherwise a script in the page does the work, and documentLoad is passed on to it.
void navigate_tab_webview(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  auto url_text = call.arg<std::string>("url");
  if (!url_text) return call.reject(url_text.error());
  auto document_load = call.optional_arg<bool>("documentLoad");
  if (!document_load) return call.reject(document_load.error());
  auto native_load = call.optional_arg<bool>("nativeLoad");
  if (!native_load) return call.reject(native_load.error());
  // A flag that was left out counts as false; one of the wrong type was already rejected above.
  const bool document = document_load->value_or(false);
  const bool native = native_load->value_or(false);

  auto target = checked_target(call.app(), *label, *url_text, "Only Tessaran product tabs can be navigated");
  if (!target) return call.reject(target.error());
  auto& [url, tab] = *target;
  log::debug(log::kRootTarget, "navigate[{}]: shell requested url={} document_load={} native_load={}", *label,
             url.href(), document, native);
  if (native) {
    if (auto sent = webview_navigate(tab.webview, url); !sent) {
      return call.reject("Could not navigate the Tessaran tab: " + sent.error());
    }
    // Resolving means the load was handed over, not that the page has arrived.
    return call.resolve(nullptr);
  }
  // Encoded here just to report a failure; navigation_script encodes again and would hide it
  // behind an empty address.
  auto literal = json_literal(url.href());
  if (!literal) return call.reject("Could not encode tab URL: " + literal.error());
  if (auto sent = tab.webview.eval(navigation_script(url, document)); !sent) {
    return call.reject("Could not navigate the Tessaran tab: " + sent.error());
  }
  call.resolve(nullptr);
}

// Follows the same checks as navigation but has no native path: the page's own script opens the
// creation, so the tab must already show a product page.
void open_creation_in_tab(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  auto url_text = call.arg<std::string>("url");
  if (!url_text) return call.reject(url_text.error());

  auto target = checked_target(call.app(), *label, *url_text, "Only Tessaran product tabs can open a creation");
  if (!target) return call.reject(target.error());
  auto& [url, tab] = *target;
  auto literal = json_literal(url.href());
  if (!literal) return call.reject("Could not encode the creation URL: " + literal.error());
  log::debug(log::kRootTarget, "open-creation[{}]: shell requested url={}", *label, url.href());
  if (auto sent = tab.webview.eval(creation_script(*literal)); !sent) {
    return call.reject("Could not open the creation in the Tessaran tab: " + sent.error());
  }
  call.resolve(nullptr);
}

// Looks the webview up directly rather than through product_webview_url, because a page off the
// product host is not an error here: it is the case that leads to recovery.
void reload_tab_webview(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  auto from_origin = call.optional_arg<bool>("fromOrigin");
  if (!from_origin) return call.reject(from_origin.error());
  if (!is_product_tab_label(*label)) return call.reject(std::string(kInvalidLabel));
  framework::App app = call.app();
  auto webview = get_webview_by_label(app, *label);
  if (!webview) return call.reject(std::string(kUnavailable));
  auto current = webview_current_url(*webview);
  if (!current) return call.reject(std::string(kUninspectable));
  // Reloading a foreign page would just load it again, so a reload is used for product pages and
  // anything else goes to restore_tab_location.
  if (is_product_url(*current)) {
    log::debug(log::kRootTarget, "reload[{}]: shell requested", *label);
    if (auto sent = webview_reload(*webview); !sent) {
      return call.reject("Could not reload the Tessaran tab: " + sent.error());
    }
    return call.resolve(nullptr);
  }
  log::debug(log::kRootTarget, "reload[{}]: current document is not a product URL; recovering", *label);
  if (auto restored = restore_tab_location(app, *label); !restored) {
    return call.reject("Could not reload the Tessaran tab: " + restored.error());
  }
  call.resolve(nullptr);
}

// Does not look at the page now shown: even a tab on a product page is sent to its home or
// recorded address.
void recover_tab_webview(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  if (!is_product_tab_label(*label)) return call.reject(std::string(kInvalidLabel));
  framework::App app = call.app();
  // Needed because restore_tab_location reports success for a missing tab.
  if (!get_webview_by_label(app, *label)) return call.reject(std::string(kUnavailable));
  log::debug(log::kRootTarget, "recover[{}]: shell requested", *label);
  if (auto restored = restore_tab_location(app, *label); !restored) {
    return call.reject("Could not recover the Tessaran tab: " + restored.error());
  }
  call.resolve(nullptr);
}

// ---- history

namespace {
// In milliseconds, and atomic because workers read it while a test may be changing it.
std::atomic<std::int64_t> answer_limit_ms{5'000};
}  // namespace

std::chrono::milliseconds main_thread_answer_limit() { return std::chrono::milliseconds(answer_limit_ms.load()); }
void set_main_thread_answer_limit_for_test(std::chrono::milliseconds limit) { answer_limit_ms = limit.count(); }

bool await_history_reply(const std::function<Result<void>(HistoryReply)>& hand_over, std::string_view label,
                         std::string_view operation, const std::function<bool()>& withdraw) {
  // The closure owns the sending end. When the last copy of the closure goes away unanswered, the
  // wait ends with an error other than TimedOut, so withdraw is not asked and no warning is
  // logged.
  auto [sender, receiver] = reply::channel<bool>();
  // The first answer wins; dropped unanswered, the channel tells the wait at once.
  auto handed = hand_over(HistoryReply([sender = std::move(sender)](bool value) { sender.send(value); }));
  // Returns without waiting, since no closure was accepted that could answer.
  if (!handed) {
    log::debug(log::kRootTarget, "back[{}]: {} could not reach the webview: {}", label, operation, handed.error());
    return false;
  }
  // With the default limit a caller waits at most about 5 s here, and up to another 5 s when
  // withdraw finds the closure already running.
  auto answer = receiver.wait_for(main_thread_answer_limit());
  if (!answer && answer.error() == reply::NoReply::TimedOut) {
    // Told false, the page must not see the tab go back later.
    if (withdraw && !withdraw()) answer = receiver.wait_for(main_thread_answer_limit());
    // Tested again because the second wait may have brought the answer.
    if (!answer)
      log::warn(log::kRootTarget, "back[{}]: {} got no answer from the main thread in time", label, operation);
  }
  // A missing answer and a real "no" look the same to the caller.
  return answer.value_or(false);
}

Result<bool> run_tab_webview_operation(const framework::App& app, std::string_view label, std::string_view operation,
                                       bool go_back) {
  if (!is_product_tab_label(label)) {
    return fail(tab_error_message(ProductTabError{ProductTabError::Kind::InvalidLabel, {}}, ""));
  }
  // The page check and the history step run together on the main thread, awaited within
  // the limit: a worker never waits for the loop without one. Whichever comes first, the
  // closure starting or the wait giving up, claims the request.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  // The flag is held by shared_ptr since the posted closure can run after this function has given
  // up and returned. Each side calls exchange(true), and the one that gets false back owns the
  // request.
  return await_history_reply(
      [app, tab_label = std::string(label), go_back, claimed](HistoryReply reply) -> Result<void> {
        const bool posted = app.try_post_to_main([app, tab_label, go_back, claimed, reply = std::move(reply)]() {
          // If the wait gave up first, the flag is already true: the closure leaves without
          // touching the history. If the closure came first, withdraw sees true, answers false,
          // and the wait is extended.
          if (claimed->exchange(true)) return;
          auto tab = product_webview_url(app, tab_label);
          // A tab that is gone, unreadable or off the product host answers false here; it does not
          // become an error.
          if (!tab) return reply(false);
          auto can = tab->webview.can_go_back();
          // Read before stepping back, because afterwards can_go_back would describe the new
          // position. A failed query counts as false.
          const bool answer = can && *can;
          // The result of the step is dropped: a true answer says there was an entry to go back
          // to, not that the step succeeded.
          if (go_back && answer) (void)tab->webview.go_back();
          reply(answer);
        });
        // await_history_reply logs this failure and answers false, so it does not reach the front
        // end as an error.
        if (!posted) return fail("the event loop has ended");
        return {};
      },
      label, operation, [claimed] { return !claimed->exchange(true); });
}

// Queries and steps in one closure, so the page cannot change its history between the two on
// separate requests. Answers whether there was an entry to go back to.
void go_back_tab_webview(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  log::debug(log::kRootTarget, "back[{}]: shell requested", *label);
  call.answer(run_tab_webview_operation(call.app(), *label, "go-back", true));
}

// The same request without the step: it leaves the history as it is.
void tab_webview_can_go_back(framework::Invoke& call) {
  auto label = call.arg<std::string>("label");
  if (!label) return call.reject(label.error());
  call.answer(run_tab_webview_operation(call.app(), *label, "can-go-back", false));
}

}  // namespace tessaran::tabs
