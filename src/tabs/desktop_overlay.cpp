/*
 * Makes the overlay webview over the main window, or hides and reloads the one already there, and
 * lifts it above its siblings on request. A creation runs on the blocking pool and holds one
 * process-wide lock from the lookup to the end, then answers its caller from the job's completion
 * callback. A raise runs on the main thread, and a caller on another thread waits for it for a
 * limited time. Every navigation the overlay reports goes through the same URL check that its own
 * start page has to pass.
 */
#include "tabs/desktop_overlay.h"

#include <memory>
#include <mutex>

#include "base/log/log.h"
#include "base/reply.h"
#include "base/runtime.h"
#include "base/url/url.h"
#include "config/config.h"
#include "health/health.h"
#include "tabs/desktop_state.h"
#include "tabs/product_tabs.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_creation.h"

namespace tessaran::tabs {

namespace {

constexpr std::string_view kMainLabel = "main";

// This address must satisfy is_desktop_overlay_url, or the overlay's navigation handler would
// refuse its own page.
std::string overlay_page_url() {
  return std::string(config::kShellAssetScheme) + "://localhost/index.html?view=desktop-overlay";
}

bool on_asset_origin(const Url& url) {
  const auto& host = url.host();
  if (!host) return false;
  const std::string scheme(config::kShellAssetScheme);
  if (url.scheme() == scheme) return *host == "localhost";
  if (url.scheme() == "http" || url.scheme() == "https") return *host == scheme + ".localhost";
  return false;
}

// Wants exactly one `view` pair. `view=desktop-overlay&x=1` passes, but a missing `view`, another
// value, or a second `view` fails, even when both values are right.
bool overlay_view_query(const Url& url) {
  bool seen = false;
  for (const auto& [key, value] : url.query_pairs()) {
    if (key != "view") continue;
    if (seen || value != "desktop-overlay") return false;
    seen = true;
  }
  return seen;
}

// Overlapping creations would both find no overlay and race to add one.
std::mutex& overlay_creation_lock() {
  static std::mutex lock;
  return lock;
}

Result<void> reload_existing(const framework::Webview& overlay) {
  log::info(log::kRootTarget, "desktop overlay: already there; hiding it and reloading its document");
  // Hidden before the reload, so the page is not on view while its document is replaced; if hiding
  // fails, the reload is not tried.
  if (auto hidden = overlay.hide(); !hidden) return fail("Could not hide the desktop overlay: " + hidden.error());
  Result<void> reloaded;
  try {
    reloaded = webview_reload(overlay);
  } catch (const std::exception& error) {
    log::debug(log::kRootTarget, "webview dispatch panicked ({}); the call was dropped", "reload");
    (void)error;
    // A throw from the dispatch becomes an ordinary error, so the waiting command still gets a
    // worded rejection.
    return fail("The desktop overlay reload was dropped");
  }
  if (!reloaded) return fail("Could not reload the desktop overlay: " + reloaded.error());
  return {};
}

void create_desktop_overlay(framework::Invoke& call, const ReadOverlayBounds& read_bounds) {
  auto bounds = call.arg_strict<OverlayBounds>("bounds", read_bounds);
  if (!bounds) return call.reject(bounds.error());
  framework::App app = call.app();
  framework::Responder responder = call.responder();
  // This function returns before the job ends, so the job and its callback hold copies of the app,
  // the bounds and the responder, never a reference to `call`.
  auto job =
      runtime::global().spawn_blocking([app, bounds = *bounds]() { return desktop_overlay_control(app, bounds); });
  job.on_done([responder](runtime::JoinResult<Result<void>> done) {
    // The outer result says whether the job ran to its end, the inner one what
    // desktop_overlay_control answered; each has its own rejection text.
    if (!done) return responder.reject("Desktop overlay creation task failed: " + done.error().message);
    if (!*done) return responder.reject(done->error());
    responder.resolve(nullptr);
  });
}

void raise_desktop_overlay(framework::Invoke& call) { call.answer(raise_overlay(call.app())); }

}  // namespace

bool is_desktop_overlay_url(std::string_view text) {
  auto url = Url::parse(text);
  // The root path counts as the index page, so `/?view=desktop-overlay` passes as well.
  if (url && on_asset_origin(*url) && (url->path() == "/" || url->path() == "/index.html") &&
      overlay_view_query(*url)) {
    return true;
  }
  log::warn(log::kRootTarget, "desktop overlay: refused a navigation to a {}: URL",
            url ? url->scheme() : std::string("unparsable"));
  return false;
}

Result<void> desktop_overlay_control(const framework::App& app, const OverlayBounds& bounds) {
  std::lock_guard serial(overlay_creation_lock());
  // Looked up under the lock, so a caller that waited finds the overlay the previous one made. The
  // bounds play no part on this path: an existing overlay keeps its place.
  if (auto existing = get_webview_by_label(app, kDesktopOverlayLabel)) return reload_existing(*existing);
  if (!validate_webview_bounds(bounds.x, bounds.y, bounds.width, bounds.height)) {
    return fail("The desktop overlay bounds are invalid");
  }
  auto window = app.get_window(kMainLabel);
  if (!window) return fail("Main window is not available");

  platform::ChildWebviewSpec spec;
  spec.webview.label = std::string(kDesktopOverlayLabel);
  spec.webview.url = overlay_page_url();
  spec.webview.transparent = true;
  spec.webview.focus = false;
  // A shell page: it runs in the main window's web process.
  spec.webview.share_process_with = std::string(kMainLabel);
  framework::WebviewHandlers handlers;
  handlers.on_navigation = [](framework::App&, const platform::NavigationRequest& request) {
    return is_desktop_overlay_url(request.url);
  };

  auto* state = try_desktop_state(app);
  // Read once and used for both the placement and the zoom below, so the two agree even if the
  // setting changes meanwhile.
  const double shell_scale = state ? current_interface_scale(state->shell_scale) : 1.0;
  auto scale = window_scale_factor(*window);
  // A window scale that cannot be read is passed on as absent instead of failing the creation.
  auto placed = clamp_webview_rect(bounds.x, bounds.y, bounds.width, bounds.height, bounds.device_pixel_ratio,
                                   scale ? std::optional<double>(*scale) : std::nullopt, managed_webview_rect(*window),
                                   shell_scale);
  spec.bounds = platform::LogicalRect{placed.x, placed.y, placed.width, placed.height};

  auto overlay = app.add_child_webview(std::string(kMainLabel), std::move(spec), std::move(handlers));
  if (!overlay) return fail("Could not create the desktop overlay: " + overlay.error());
  // An overlay that cannot be hidden never stays.
  if (auto hidden = overlay->hide(); !hidden) {
    (void)overlay->close();
    return fail("Could not hide the desktop overlay: " + hidden.error());
  }
  // A scale of 1.0 needs no call. A failed zoom is only logged, since the overlay exists and is
  // hidden by now.
  if (shell_scale != 1.0) {
    if (auto zoomed = apply_interface_scale(*overlay, shell_scale); !zoomed) {
      log::warn(log::kRootTarget, "Could not apply the interface scale to the desktop overlay: {}", zoomed.error());
    }
  }
  // Watched, but not among the labels the registry refreshes.
  health::start_webview_process_watcher(app, std::string(kDesktopOverlayLabel));
  return {};
}

Result<void> raise_overlay(const framework::App& app) {
  auto overlay = get_webview_by_label(app, kDesktopOverlayLabel);
  if (!overlay) return fail("The desktop overlay is not available");
  // The task owns a copy of the overlay handle, because it may still run after this function has
  // timed out and returned.
  auto raise = [overlay = *overlay]() -> Result<void> {
    auto done = overlay.raise();
    if (!done) return fail("Could not raise desktop overlay HWND: " + done.error());
    return {};
  };
  // On the main thread the call is made directly: posting and then waiting would block the loop
  // that has to run the task.
  if (app.is_main_thread()) return raise();
  bool taken = true;
  auto raised =
      reply::run_posted_within([&](std::function<void()> task) { taken = app.try_post_to_main(std::move(task)); },
                               main_thread_answer_limit(), std::move(raise));
  // Tested before the reply, because a refused post also yields no reply and would otherwise be
  // reported as a timeout or a dropped callback.
  if (!taken) return fail("Could not schedule desktop overlay raise: the event loop has ended");
  if (!raised) {
    if (raised.error() == reply::NoReply::TimedOut) {
      return fail("Timed out waiting for the main thread to raise the desktop overlay");
    }
    return fail("Desktop overlay raise callback was dropped");
  }
  // The task did run, so what remains is the raise's own success or error.
  return *raised;
}

Result<void> add_desktop_overlay_commands(framework::CommandTable& table, ReadOverlayBounds read_bounds) {
  using framework::RunOn;
  // The first registration that fails ends the function, leaving the raise command unregistered.
  if (auto added = table.add("create_desktop_overlay", RunOn::Task,
                             [read_bounds = std::move(read_bounds)](framework::Invoke& call) {
                               create_desktop_overlay(call, read_bounds);
                             });
      !added) {
    return added;
  }
  return table.add("raise_desktop_overlay", RunOn::Task, raise_desktop_overlay);
}

}  // namespace tessaran::tabs
