#include "app/second_start.h"

#include "app/deep_links.h"
#include "app/window_state.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "local_media/local_media.h"

namespace tessaran::app {

std::string describe_arguments(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

Result<void> emit_desktop_action(const framework::App& app, std::string_view label, std::string_view event,
                                 std::string_view payload) {
  return app.emit_to(label, event, framework::Json(std::string(payload)));
}

void on_single_instance(framework::App& app, const std::vector<std::string>& args, const std::filesystem::path&) {
  log::info(log::kRootTarget, "single_instance: relaunched with args={}", describe_arguments(args));
  show_main_window(app);
  (void)emit_desktop_action(app, kMainWindowLabel, kDesktopActionEvent, kOpenedBySecondStartAction);

  // Local files among the arguments (already absolute against the second start's folder).
  if (args.size() > 1) {
    (void)local_media::offer_local_files(app, std::vector<std::string>(args.begin() + 1, args.end()));
  }

  auto* deep_links = app.try_state<DeepLinkState>();
  if (deep_links == nullptr || deep_links->schemes.empty()) return;
  if (args.size() != 2) return;
  auto url = Url::parse(args[1]);
  if (!url) return;
  if (std::find(deep_links->schemes.begin(), deep_links->schemes.end(), url->scheme()) == deep_links->schemes.end())
    return;
  {
    auto links = deep_links->current_links.lock();
    if (links) **links = {url->href()};
  }
  // Emitted after the lock is released: a listener that reads the current links runs
  // on this same thread and would otherwise wait on it for ever.
  (void)app.emit(kDeepLinkNewUrlEvent, framework::Json::array({url->href()}));
}

}  // namespace tessaran::app
