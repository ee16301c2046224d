#include <filesystem>
#include <string>
#include <vector>

#include "app/run.h"
#include "base/app_dirs.h"
#include "base/log/shell_log_location.h"
#include "config/config.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_secret_store.h"
#include "session/session.h"
#if TESSARAN_WORLD_BUILD
#include <cstdio>

#include "app/command_line.h"
#include "world_link.h"
#endif

// Everything happens in run_app; main only says which desktop and context to use.
int main(int argc, char** argv) {
  using namespace tessaran;
  app::RunOptions options;
  options.args.assign(argv, argv + argc);
  std::error_code ignored;
  options.cwd = std::filesystem::current_path(ignored);
#if TESSARAN_WORLD_BUILD
  // --help and --version reach no host, so they need no world: the updater asks a new copy
  // for its version with a bare environment.
  if (auto answered = app::answer_command_line(options.args, stdout)) return *answered;
  auto world = world_link::connect();
  if (!world) {
    std::fprintf(stderr, "tessaran-desktop: %s\n", world.error().c_str());
    return 2;
  }
  world_link::install_crash_trigger();
#endif
  options.create_platform = [&]() -> Result<std::unique_ptr<platform::Platform>> {
    platform::gtk::GtkPlatformOptions gtk{.data_dir = {}, .identifier = std::string(log::app_identifier())};
#if TESSARAN_WORLD_BUILD
    gtk.world = *world;
#endif
    // Website data lives beside the state files.
    auto data = app_dirs::app_data_dir(gtk.identifier);
    if (!data) return propagate(data);
    // Private before anything makes them; older installs made them 0755.
    if (auto made = app_dirs::make_app_dirs_private(gtk.identifier); !made) return propagate(made);
    gtk.data_dir = *data / "webview";
    auto created = platform::gtk::GtkPlatform::create(std::move(gtk));
    if (!created) return propagate(created);
    return std::unique_ptr<platform::Platform>(std::move(*created));
  };
  options.make_context = [] { return config::generate_context(); };
  options.early_start_identifier = std::string(log::app_identifier());
  // The session vault's key lives in the desktop's Secret Service when one answers.
  session::install_secret_service({platform::gtk::secret_service_lookup, platform::gtk::secret_service_store});
  app::end_process_after(app::run_app(std::move(options)));
}
