/*
 * Turns a front-end request into a hidden product tab and sets the zoom of webviews already open.
 * A request is decoded from its JSON text, then built on a blocking thread: label, bounds and
 * address are checked, user agent and scripts put together, and the child webview added, zoomed,
 * watched and hidden. The two scales in DesktopState link both commands: a scale change stores
 * them and applies them at once, and a later creation reads them back. The handler hook has to be
 * installed before the tabs it should serve, since each creation fetches it once.
 */
#include "tabs/tab_creation.h"

#include <chrono>
#include <cmath>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/strict_json.h"
#include "base/utf8.h"
#include "config/config.h"
#include "health/health.h"
#include "i18n/i18n.h"
#include "tabs/desktop_state.h"
#include "tabs/product_tabs.h"
#include "tabs/sync_hold.h"
#include "tabs/tab_reports.h"

namespace tessaran::tabs {

namespace sj = strict_json;

namespace {

// Both the token validate_user_agent_token filters out and the one validate_native_user_agent
// appends, so an agent that has already been through here does not collect it twice.
constexpr std::string_view kProductToken = "TessaranDesktop";
// Counted in bytes after trimming and before the product token is appended, so the finished agent
// can be longer than this.
constexpr std::size_t kMaxUserAgentBytes = 2048;
constexpr std::int64_t kSyncHoldSeconds = 15;
// Parent window of the tabs built here. Together with the overlay it takes the shell scale, while
// product tabs take the content scale.
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kOverlayLabel = "desktop-overlay";

// A null empties the slot and counts as success, so the front end may send the key without having
// a value for it.
sj::Status read_optional_f64(sj::Reader& reader, std::optional<double>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return sj::assign(slot, reader.read_f64());
}

// Reads into a local value and moves it into the slot at the end, so a failure half-way leaves the
// slot as it was. Null means there is no current work.
sj::Status read_current_work(sj::Reader& reader, std::optional<TabCurrentWork>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  // The callback's field numbers follow the order of this list: 0 is projectReference, 1 is
  // folderReference. Reordering the list means changing the callback too.
  static const sj::Shape shape{
      "struct TabCurrentWork", {{"projectReference"}, {"folderReference", "", false}}, sj::UnknownKeys::Ignore};
  TabCurrentWork work;
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    if (field == 0) {
      auto text = reader.read_string();
      if (!text) return propagate(text);
      work.project_reference = std::move(*text);
      return {};
    }
    // folderReference accepts null as well as a string; projectReference above has no null branch
    // and goes straight to read_string.
    auto none = reader.take_null();
    if (!none) return propagate(none);
    if (*none) {
      work.folder_reference.reset();
      return {};
    }
    return sj::assign(work.folder_reference, reader.read_string());
  });
  if (!status) return status;
  slot = std::move(work);
  return {};
}

// Uses the steady clock, so a change of the wall clock does not distort a duration. Parts of a
// millisecond are cut off: 1999 microseconds give 1.
std::uint64_t whole_millis_since(std::chrono::steady_clock::time_point start) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// Unicode white space at both ends removed; nothing when the text is not UTF-8.
std::optional<std::string_view> trim_unicode_space(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::optional<std::size_t> begin;
  std::size_t end = 0;
  std::size_t pos = 0;
  // One pass: begin is fixed at the first scalar that is not white space, and end moves to just
  // past each such scalar, so inner spaces survive. For " ab c " begin is 1 and end is 5, which
  // gives "ab c".
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar) return std::nullopt;
    if (utf8::is_white_space(*scalar)) continue;
    if (!begin) begin = start;
    end = pos;
  }
  // White space alone gives an empty view, not nullopt. validate_native_user_agent refuses both,
  // but store_native_user_agent stores the empty text and skips only the nullopt.
  if (!begin) return text.substr(0, 0);
  // A view into the caller's text, not a copy, so it must not outlive that text.
  return text.substr(*begin, end - *begin);
}

}  // namespace

Result<CreateTabWebviewOptions> read_create_tab_webview_options(sj::Reader& reader) {
  CreateTabWebviewOptions options;
  static const sj::Shape shape{"struct CreateTabWebviewOptions",
                               {{"label"},
                                {"url"},
                                {"nativeUserAgent"},
                                {"x"},
                                {"y"},
                                {"width"},
                                {"height"},
                                {"focus", "", false},
                                {"devicePixelRatio", "", false},
                                {"currentWork", "", false}},
                               sj::UnknownKeys::Ignore};
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    // Cases are positions in the shape's key list, from 0 for label to 9 for currentWork, so the
    // list and this switch have to change together.
    switch (field) {
      case 0:
      case 1:
      case 2: {
        std::string* texts[] = {&options.label, &options.url, &options.native_user_agent};
        auto text = reader.read_string();
        if (!text) return propagate(text);
        *texts[field] = std::move(*text);
        return {};
      }
      case 3:
      case 4:
      case 5:
      case 6: {
        // Cases 3 to 6 become entries 0 to 3: height is field 6, and 6 - 3 = 3 picks
        // options.height.
        double* numbers[] = {&options.x, &options.y, &options.width, &options.height};
        auto number = reader.read_f64();
        if (!number) return propagate(number);
        *numbers[field - 3] = *number;
        return {};
      }
      case 7: {
        auto flag = reader.read_bool();
        if (!flag) return propagate(flag);
        options.focus = *flag;
        return {};
      }
      case 8:
        return read_optional_f64(reader, options.device_pixel_ratio);
      default:
        return read_current_work(reader, options.current_work);
    }
  });
  // Runs only once the object itself was read, so an earlier failure keeps its own message.
  if (status) status = reader.finish();
  if (!status) return fail(status.error().to_string());
  return options;
}

// Bare names must match whole and the versioned form matches by prefix: "TessaranDesktop/9" is
// refused, "TessaranDesktopX" is kept. The comparison is case-sensitive.
bool validate_user_agent_token(std::string_view token) {
  if (token == kProductToken || token == "TessaranDesktopShell") return false;
  return !token.starts_with("TessaranDesktop/");
}

// Splits the trimmed text at white space, drops the shell's tokens and joins the rest with single
// spaces. With version "2.0", "Foo/1  TessaranDesktop/9 Bar" becomes "Foo/1 Bar
// TessaranDesktop/2.0".
Result<std::string> validate_native_user_agent(std::string_view native_user_agent, std::string_view version) {
  const auto invalid = [] { return fail(std::string(kInvalidNativeUserAgent)); };
  auto trimmed = trim_unicode_space(native_user_agent);
  if (!trimmed || trimmed->empty() || trimmed->size() > kMaxUserAgentBytes) return invalid();

  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  std::size_t token_start = std::string_view::npos;
  // Closes the token that is open, if there is one. In a run of spaces the second call finds
  // token_start at npos and returns, so no empty tokens are collected.
  auto end_token = [&](std::size_t end) {
    if (token_start == std::string_view::npos) return;
    auto token = trimmed->substr(token_start, end - token_start);
    if (validate_user_agent_token(token)) kept.push_back(token);
    token_start = std::string_view::npos;
  };
  while (pos < trimmed->size()) {
    const std::size_t start = pos;
    auto scalar = utf8::next_scalar(*trimmed, pos);
    if (!scalar) return invalid();
    // Tested before white space on purpose: a tab or line break inside the text is a control
    // character and refuses the whole agent instead of separating two tokens.
    if (*scalar < 0x20 || (*scalar >= 0x7f && *scalar <= 0x9f)) return invalid();
    if (utf8::is_white_space(*scalar)) {
      end_token(start);
    } else if (token_start == std::string_view::npos) {
      token_start = start;
    }
  }
  // The last token has no white space after it, because the text was trimmed, so it is closed
  // here.
  end_token(trimmed->size());
  // An agent made up of nothing but the shell's own tokens is refused; otherwise the page would
  // see the product token alone.
  if (kept.empty()) return invalid();

  std::string out;
  for (auto token : kept) {
    out += token;
    out += ' ';
  }
  out += kProductToken;
  out += '/';
  out += version;
  return out;
}

void store_native_user_agent(const framework::App& app, std::string_view native_user_agent) {
  auto* state = try_desktop_state(app);
  if (state == nullptr) return;
  auto trimmed = trim_unicode_space(native_user_agent);
  if (!trimmed) return;
  // Copied into a string because the trimmed view points into the caller's text. Any shell tokens
  // are still in it: the filtered agent goes to the webview, not here.
  if (auto slot = state->native_user_agent.lock()) **slot = std::string(*trimmed);
}

namespace {
// A function-local static is built on first use, so installing the hook does not depend on the
// order in which globals are initialised.
Guarded<TabHandlerHook>& tab_handler_hook_slot() {
  static Guarded<TabHandlerHook> slot;
  return slot;
}
// Gives out a copy, so build_tab_webview runs the hook after the guard is gone and the hook is not
// called under this lock. Without the lock the result is an empty hook, which the caller skips.
TabHandlerHook tab_handler_hook() {
  auto slot = tab_handler_hook_slot().lock();
  return slot ? **slot : TabHandlerHook{};
}
}  // namespace

// Replaces an earlier hook. Tabs already built keep the handlers they were given.
void install_tab_handler_hook(TabHandlerHook hook) {
  if (auto slot = tab_handler_hook_slot().lock()) **slot = std::move(hook);
}

// Atomic because creations run on blocking threads: the exchange in build_tab_webview makes
// exactly one of them the first. It happens before the checks, so a refused request also takes
// that place.
std::atomic<bool>& first_tab_created() {
  static std::atomic<bool> created{false};
  return created;
}

// Both ends are accepted. The finite check is needed for NaN, which compares false with either
// bound and would otherwise pass.
Result<double> validate_interface_scale(double scale) {
  if (!std::isfinite(scale) || scale < 0.25 || scale > 5) {
    return fail("The interface scale must be between 0.25 and 5");
  }
  return scale;
}

Result<void> apply_interface_scale(const framework::Webview& webview, double factor) {
  return webview.set_zoom(factor);
}

// A failure before add_child_webview leaves no webview, so the same label can be tried again,
// though the sync hold and the stored user agent may remain from the attempt. After that point a
// zoom failure is logged and passed over, while a hide failure closes the webview again.
Result<void> build_tab_webview(const framework::App& app, const CreateTabWebviewOptions& options) {
  // 1.
  const bool first = !first_tab_created().exchange(true);
  const auto started = std::chrono::steady_clock::now();

  // 2-6: checks that leave nothing behind.
  if (!is_product_tab_label(options.label)) return fail("The tab identifier is invalid");
  if (get_webview_by_label(app, options.label)) return fail("A webview with this tab identifier already exists");
  if (!validate_webview_bounds(options.x, options.y, options.width, options.height)) {
    return fail("The tab webview bounds are invalid");
  }
  // The parsed address is what gets checked and, through href(), what gets loaded, so the check
  // and the load work from one reading of the text.
  auto url = Url::parse(options.url);
  if (!url) return fail("Invalid tab URL: " + url.error());
  if (!is_product_url(*url)) return fail("The tab URL is outside the allowed Tessaran product origins");

  // 7: held even when a later step fails.
  raise_sync_start_hold(unix_now_secs() + kSyncHoldSeconds);

  // 8-9.
  auto user_agent = validate_native_user_agent(options.native_user_agent, app_version());
  // Returning here, ahead of the store, keeps an agent that failed validation from replacing the
  // one already stored.
  if (!user_agent) return propagate(user_agent);
  store_native_user_agent(app, options.native_user_agent);

  // 10-11.
  const bool is_home = options.label == "home";
  const std::string theme = shell_theme(app);
  auto copy = i18n::snapshot_native_copy(app.state<i18n::NativeCopyState>());
  if (!copy) return propagate(copy);

  // 12.
  auto scripts = tab_page_scripts(
      {.locale = copy->locale, .theme = theme, .label = options.label, .current_work = options.current_work});
  if (!scripts) return propagate(scripts);
  // This state is optional: without it the tab gets its own scripts alone. Each provider's text is
  // wrapped first to limit it to the main frame.
  if (const auto* extra = app.try_state<ExtraTabScripts>()) {
    for (const auto& provider : extra->providers) {
      if (auto script = provider(app)) scripts->push_back(wrap_main_frame_script(*script));
    }
  }
  platform::ChildWebviewSpec spec;
  spec.webview.label = options.label;
  spec.webview.url = url->href();
  spec.webview.user_agent = std::move(*user_agent);
  spec.webview.init_scripts = std::move(*scripts);
  // The scripts carry the bridge token: only the product's own pages get them.
  spec.webview.init_script_origins = {"https://" + std::string(config::product_web_host()) + "/*"};
  spec.webview.data_store_id = std::string(kWebDataStoreIdentifier);
  spec.webview.background = platform::Rgba{16, 16, 16, 255};
  // The tab is hidden as soon as it exists, so it does not ask for focus, whatever options.focus
  // says.
  spec.webview.focus = false;

  framework::WebviewHandlers handlers;
  // The handlers capture nothing. App and label arrive with each event, since this call's locals
  // are gone by the time events come in.
  handlers.on_title_changed = [](framework::App& owner, const std::string& label, const std::string& title) {
    emit_tab_title(owner, label, title);
  };
  handlers.on_download = [](framework::App& owner, const std::string& label, const std::string& target) {
    return forward_webview_download(owner, label, target);
  };
  handlers.on_download_destination = [](framework::App& owner, const platform::DownloadRequest& request) {
    return forward_download_destination(owner, request);
  };
  handlers.on_download_finished = [](framework::App& owner, const platform::DownloadFinished& finished) {
    forward_download_finished(owner, finished);
  };
  // Until the page bridge handles the tab's navigations, its top frame may only move
  // to product pages; shell messages and every other address are refused. Subframes
  // follow the backend's own policy.
  handlers.on_navigation = [](framework::App&, const platform::NavigationRequest& request) {
    return !request.top_frame || is_product_url_text(request.url);
  };
  // The page bridge replaces these with its own and adds page-load and new-window
  // handlers; without it the framework never opens a window for a page itself.
  (void)is_home;
  // Has to run after the interim handlers are set, so it can override them, and before they are
  // moved into add_child_webview.
  if (auto hook = tab_handler_hook()) hook(handlers, options.label);

  // 13-15.
  auto window = app.get_window(kMainLabel);
  if (!window) return fail("Main window is not available");
  DesktopState& desktop = desktop_state(app);
  // The two scales have separate jobs: content_scale becomes the zoom of the page, while
  // shell_scale goes into placing the webview in the window.
  const double content_scale = current_interface_scale(desktop.content_scale);
  // A window whose factor cannot be read does not stop the creation; the placing then receives
  // nullopt.
  auto scale = window_scale_factor(*window);
  auto placed = clamp_webview_rect(options.x, options.y, options.width, options.height, options.device_pixel_ratio,
                                   scale ? std::optional<double>(*scale) : std::nullopt, managed_webview_rect(*window),
                                   current_interface_scale(desktop.shell_scale));
  spec.bounds = platform::LogicalRect{placed.x, placed.y, placed.width, placed.height};

  // 16-18.
  auto webview = app.add_child_webview(std::string(kMainLabel), std::move(spec), std::move(handlers));
  if (first) {
    log::info(log::kRootTarget, "startup: first-tab-webview-native-created duration_ms={}",
              whole_millis_since(started));
  }
  if (!webview) return fail("Could not create tab webview: " + webview.error());

  // 19.
  if (content_scale != 1.0) {
    if (auto zoomed = apply_interface_scale(*webview, content_scale); !zoomed) {
      log::warn(log::kRootTarget, "Could not apply the interface scale to the new tab: {}", zoomed.error());
    }
  }

  // 20.
  health::start_webview_process_watcher(app, webview->label());
  health::sync_watched_webview_labels(app, app.webview_labels());

  // 21: a tab that cannot be hidden is closed again, so a retry does not meet
  // "already exists" and no half-loaded page shows.
  Result<void> result;
  if (auto hidden = webview->hide(); !hidden) {
    (void)webview->close();
    result = fail("Could not hide tab webview while loading: " + hidden.error());
  } else {
    log::info(log::kRootTarget, "tabs: created webview {}", webview->label());
  }

  // 22-23.
  if (first) {
    log::info(log::kRootTarget, "startup: first-tab-webview-command-finished duration_ms={}",
              whole_millis_since(started));
  }
  // Success means the webview exists and is hidden, not that its page has loaded.
  return result;
}

// Decodes on the calling thread, so malformed options are rejected without starting a job. The
// build goes to a blocking thread and the answer follows from on_done.
void create_tab_webview(framework::Invoke& call) {
  auto options = call.arg_strict<CreateTabWebviewOptions>(
      "options", [](strict_json::Reader& reader) { return read_create_tab_webview_options(reader); });
  if (!options) return call.reject(options.error());
  framework::App app = call.app();
  framework::Responder responder = call.responder();
  auto job = runtime::global().spawn_blocking(
      [app, options = std::move(*options)]() { return build_tab_webview(app, options); });
  // The responder is captured by value because this function has returned when the job ends. Three
  // endings each answer once: the job itself failed, the build returned an error text, or success
  // with null.
  job.on_done([responder](runtime::JoinResult<Result<void>> done) {
    if (!done) return responder.reject("Tab webview creation task failed: " + done.error().message);
    if (!*done) return responder.reject(done->error());
    responder.resolve(nullptr);
  });
}

void set_interface_scale(framework::Invoke& call) {
  auto shell = call.arg<double>("shellScale");
  if (!shell) return call.reject(shell.error());
  auto content = call.arg<double>("contentScale");
  if (!content) return call.reject(content.error());
  // Both scales are checked before either is stored, so a bad contentScale leaves the shell scale
  // unchanged too.
  if (auto checked = validate_interface_scale(*shell); !checked) return call.reject(checked.error());
  if (auto checked = validate_interface_scale(*content); !checked) return call.reject(checked.error());

  framework::App app = call.app();
  DesktopState& desktop = desktop_state(app);
  // Stored for later creations, which read these slots; the loop below reaches just the webviews
  // that exist now.
  if (auto slot = desktop.shell_scale.lock()) **slot = *shell;
  if (auto slot = desktop.content_scale.lock()) **slot = *content;

  for (const auto& label : app.webview_labels()) {
    double factor = 0;
    // Webviews with any other label keep the zoom they have.
    if (label == kMainLabel || label == kOverlayLabel) {
      factor = *shell;
    } else if (is_product_tab_label(label)) {
      factor = *content;
    } else {
      continue;
    }
    auto webview = get_webview_by_label(app, label);
    // A webview can close between the listing of labels and this lookup; it is passed over.
    if (!webview) continue;
    // One webview that refuses the zoom does not hold back the others, and the command still
    // resolves.
    if (auto zoomed = apply_interface_scale(*webview, factor); !zoomed) {
      log::warn(log::kRootTarget, "Could not apply the interface scale to {}: {}", label, zoomed.error());
    }
  }
  call.resolve(nullptr);
}

// Creation runs as a task and scaling on the main thread. If the first registration fails, the
// second is not attempted.
Result<void> add_tab_commands(framework::CommandTable& table) {
  if (auto added = table.add("create_tab_webview", framework::RunOn::Task, create_tab_webview); !added) return added;
  return table.add("set_interface_scale", framework::RunOn::Main, set_interface_scale);
}

}  // namespace tessaran::tabs
