// The GTK backend under the contract, on the shared Xvfb: the page side is played by
// script in real pages, which report back through the bridge.

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "backend.h"
#include "platform/gtk/gtk_platform.h"
#include "temp_home.h"
#include "wait_until.h"
#include "xvfb.h"

namespace tessaran::platform::conformance {
namespace {

// Lets the contract drive the GTK platform on a virtual X display, with real pages as the page
// side. The display is set up first, then make_gtk creates the platform and hands it to a
// GtkBackend. Script sent with eval() acts in the page and reports its outcome back as an ordinary
// bridge call, which the host records. The polls then search the host's calls for their own
// number, so nothing is found unless pump_until turns the GLib main loop.
bool display_ready() {
  // Runs once per process and keeps its result, failure included. The variables must be in place
  // before GTK opens a display, since it reads them then.
  static const bool ready = [] {
    auto& server = tessaran::testing::Xvfb::instance();
    if (!server.ready()) return false;
    setenv("DISPLAY", server.display().c_str(), 1);
    // Xvfb speaks X11 only. Without this GTK might pick the Wayland session of a developer's
    // machine.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // As root in a container WebKit's bubblewrap sandbox cannot start.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    return true;
  }();
  return ready;
}

// JSON quoting gives a valid script string, so a quote in the text cannot end it early: a"b
// becomes "a\"b".
std::string literal(const std::string& text) { return Json(text).dump(); }

// Ties one GtkPlatform to the host that records its events. After destroy() only pump_until and
// the polls already handed out may be used, as they do not touch platform_.
class GtkBackend final : public Backend {
 public:
  GtkBackend(ContractHost& host, std::unique_ptr<tessaran::testing::TempDir> dir,
             std::unique_ptr<gtk::GtkPlatform> platform)
      : host_(host), dir_(std::move(dir)), platform_(std::move(platform)) {}

  Platform& platform() override { return *platform_; }

  bool pump_until(const std::function<bool()>& done) override {
    if (done()) return true;
    // Each try first handles every event that is ready, without blocking, and then tests the
    // condition. It works on the default main context and not on platform_, so late callbacks
    // still run once the backend is destroyed.
    return tessaran::testing::wait_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return done();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(5));
  }

  bool page_ready(const std::string& label, const std::string& url) override {
    return pump_until([&] { return host_.loaded(label, url); });
  }

  AnswerPoll page_call(const std::string& label, const std::string& command, const Json& payload) override {
    // Numbers start at 1, so a recorded payload without an id, read as 0 below, can never match a
    // poll.
    const int id = ++next_id_;
    // The doubled braces are fmt's escape for single ones. Both outcomes are sent back under one
    // command, with ok telling them apart, since eval() is not used to bring back the value of a
    // promise.
    std::string script = fmt::format(
        "(() => {{ const b = window.__TESSARAN_BRIDGE__; b.invoke({}, {}).then("
        "(v) => b.invoke('conformance:answer', {{id: {}, ok: true, value: v}}),"
        "(e) => b.invoke('conformance:answer', {{id: {}, ok: false, value: e}})); }})()",
        literal(command), payload.dump(), id, id);
    // Script that could not be run will never report, so the poll stays empty and the caller's
    // wait times out.
    if (!platform_->eval(label, script)) return [] { return std::optional<IpcAnswer>(); };
    return [this, id]() -> std::optional<IpcAnswer> {
      for (const auto& call : host_.calls()) {
        if (call.command == "conformance:answer" && call.payload.value("id", 0) == id) {
          return IpcAnswer{call.payload["ok"].get<bool>(), call.payload["value"].dump()};
        }
      }
      return std::nullopt;
    };
  }

  FetchPoll page_fetch(const std::string& label, const std::string& url) override {
    const int id = ++next_id_;
    // fetch() rejects only when no response came, which is reported as status 0. A 404 is a
    // response and arrives with its own status and text.
    std::string script = fmt::format(
        "(() => {{ const b = window.__TESSARAN_BRIDGE__; fetch({}).then("
        "(r) => r.text().then((t) => b.invoke('conformance:fetched', {{id: {}, status: r.status, text: t}})),"
        "(e) => b.invoke('conformance:fetched', {{id: {}, status: 0, text: String(e)}})); }})()",
        literal(url), id, id);
    if (!platform_->eval(label, script)) return [] { return std::optional<Fetched>(); };
    return [this, id]() -> std::optional<Fetched> {
      for (const auto& call : host_.calls()) {
        if (call.command == "conformance:fetched" && call.payload.value("id", 0) == id) {
          return Fetched{call.payload["status"].get<int>(), call.payload["text"].get<std::string>()};
        }
      }
      return std::nullopt;
    };
  }

  void page_navigate(const std::string& label, const std::string& url) override {
    (void)platform_->eval(label, "location.href = " + literal(url) + ";");
  }

  void page_add_frame(const std::string& label, const std::string& url) override {
    (void)platform_->eval(label, "(() => { const f = document.createElement('iframe'); f.src = " + literal(url) +
                                     "; document.body.appendChild(f); })()");
  }

  // To the page a download is a plain navigation. What turns it into a download is the server's
  // reply.
  void page_download(const std::string& label, const std::string& url) override { page_navigate(label, url); }

  void destroy() override { platform_.reset(); }

 private:
  ContractHost& host_;
  std::unique_ptr<tessaran::testing::TempDir> dir_;  // the webview data, outlives the backend
  // Declared after dir_ so that it is destroyed first, while the directory it writes to still
  // exists.
  std::unique_ptr<gtk::GtkPlatform> platform_;
  std::atomic<int> next_id_{0};
};

}  // namespace

std::unique_ptr<Backend> make_gtk(ContractHost& host, std::string& skip_reason) {
  if (!display_ready()) {
    skip_reason = "no Xvfb to run the GTK backend on";
    return nullptr;
  }
  // A new directory for each backend, so cookies and storage of one test cannot reach the next.
  auto dir = std::make_unique<tessaran::testing::TempDir>();
  auto created = gtk::GtkPlatform::create({dir->path() / "webview", "tessaran-test"});
  if (!created) {
    skip_reason = created.error() + " (" + tessaran::testing::Xvfb::instance().describe() + ")";
    return nullptr;
  }
  (*created)->set_host(&host);
  // Must be done before a window opens, as every test page is served from this scheme.
  if (!(*created)->register_uri_scheme("tessaran-test", {})) {
    skip_reason = "cannot register the test scheme";
    return nullptr;
  }
  return std::make_unique<GtkBackend>(host, std::move(dir), std::move(*created));
}

}  // namespace tessaran::platform::conformance
