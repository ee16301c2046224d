#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/runtime.h"
#include "framework/plugins/decode.h"
#include "framework/plugins/plugins.h"

namespace tessaran::framework::plugins {
namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::plugins::opener";

// The URL's scheme in lower case, or nothing when it has none.
std::optional<std::string> url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

// Only what a browser or mail client handles: a page must not be able to start local
// programs or open files through the system's handlers.
Result<void> check_url(const std::string& url) {
  auto scheme = url_scheme(url);
  bool allowed = scheme && (*scheme == "http" || *scheme == "https" || *scheme == "mailto" || *scheme == "tel");
  bool clean = std::none_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (!allowed || !clean) return fail(fmt::format("Not allowed to open url {}", url));
  if ((*scheme == "http" || *scheme == "https") && url.substr(scheme->size()).rfind("://", 0) != 0) {
    return fail(fmt::format("Not allowed to open url {}", url));
  }
  return {};
}

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }

  bool handle_command(Invoke& call, std::string_view command) override {
    if (command == "open_url") return open_url(call), true;
    if (command == "reveal_item_in_dir") return reveal(call), true;
    return false;
  }

 private:
  static void open_url(Invoke& call) {
    auto url = call.arg<std::string>("url");
    if (!url) return call.reject(url.error());
    if (auto allowed = check_url(*url); !allowed) {
      log::warn(kLogTarget, "opener: refused a URL with scheme {}", url_scheme(*url).value_or("(none)"));
      return call.reject(allowed.error());
    }
    // The desktop's handler may block: it runs on the blocking pool, never on the main thread.
    answer_from_pool(call, [app = call.app(), url = *url] { return app.platform().shell().open_url(url); });
  }

  static void reveal(Invoke& call) {
    auto paths = call.arg<std::vector<std::string>>("paths");
    if (!paths) return call.reject(paths.error());
    if (paths->empty()) return call.reject("no path given to reveal");
    for (const auto& text : *paths) {
      if (!std::filesystem::path(text).is_absolute())
        return call.reject(fmt::format("path `{}` is not absolute", text));
    }
    // The checks touch the disk and the file manager may be slow to answer: off the main thread.
    answer_from_pool(call, [app = call.app(), paths = std::move(*paths)]() -> Result<void> {
      for (const auto& text : paths) {
        std::error_code error;
        if (!std::filesystem::exists(text, error)) return fail(fmt::format("path `{}` does not exist", text));
      }
      for (const auto& text : paths) {
        if (auto revealed = app.platform().shell().reveal_path(std::filesystem::path(text)); !revealed) return revealed;
      }
      return {};
    });
  }

  template <class Body>
  static void answer_from_pool(Invoke& call, Body body) {
    Responder responder = call.responder();
    auto job = runtime::global().spawn_blocking(std::move(body));
    job.on_done([responder](runtime::JoinResult<Result<void>> done) {
      if (!done) return responder.reject("opener worker failed: " + done.error().message);
      if (!*done) return responder.reject(done->error());
      responder.resolve(nullptr);
    });
  }
};

}  // namespace

std::unique_ptr<Plugin> opener() { return std::make_unique<OpenerPlugin>(); }

}  // namespace tessaran::framework::plugins
