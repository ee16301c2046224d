/*
 * Opens URLs and files outside the app through the system shell. The URL command from a page runs
 * on a blocking worker and answers through its responder once the shell has replied, and it
 * accepts only product URLs. The path functions have no caller waiting for the outcome and write
 * it to the log instead.
 */
#include "bridge/outside.h"

#include <system_error>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "bridge/bridge.h"
#include "bridge/policy.h"
#include "tabs/tabs.h"

namespace tessaran::bridge {
namespace {

constexpr std::string_view kWorkerTarget = "tessaran_desktop_lib::external_open";

}  // namespace

// Waits for the shell, so it belongs on a worker, as open_external_url arranges.
Result<void> open_external_url_blocking(const framework::App& app, std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail("not a URL: " + url.error());
  if (!tabs::is_product_url(*url)) return fail("that URL does not belong to Tessaran");
  const auto shown = loggable_url(*url);
  log::info(log::kRootTarget, "open-external: requested {}", shown);
  // Opens the parsed URL's own text and not the input, so what was tested is what gets opened.
  auto opened = shell_open(app, url->href());
  if (!opened) {
    log::warn(log::kRootTarget, "open-external: {} was refused by the system ({})", shown, opened.error());
    record_shell_operation(ReportLevel::Warning, "open-external", "Could not open a URL in the browser",
                           {{"url", shown}, {"error", redact_credentials(opened.error())}});
    return opened;
  }
  return {};
}

void open_external_url(framework::Invoke& call) {
  auto url = call.arg<std::string>("url");
  if (!url) return call.reject(url.error());
  // The app and the responder are copied out of the call because the job's callbacks can run after
  // this function has returned.
  framework::App app = call.app();
  framework::Responder responder = call.responder();
  auto job =
      runtime::global().spawn_blocking([app, url = std::move(*url)] { return open_external_url_blocking(app, url); });
  job.on_done([responder](runtime::JoinResult<Result<void>> done) {
    // There are two layers of failure: the outer one means the worker itself did not finish, the
    // inner one that the URL was refused.
    if (!done) return responder.reject("opener worker failed: " + done.error().message);
    if (!*done) return responder.reject(done->error());
    responder.resolve(nullptr);
  });
}

void open_with_system_handler(const framework::App& app, const std::filesystem::path& path) {
  std::error_code error;
  (void)std::filesystem::symlink_status(path, error);
  // `exists` reports a missing target as false without setting an error, so one is made here for
  // the log. It follows links, so a link whose target is gone is refused too.
  if (!error && !std::filesystem::exists(path, error))
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return log::warn(kWorkerTarget, "open-external: opener refused ({})", error.message());
  auto opened = shell_open(app, path.string());
  if (!opened) return log::warn(kWorkerTarget, "open-external: opener refused ({})", opened.error());
  log::info(kWorkerTarget, "open-external: opener finished");
}

void reveal_in_file_manager(const framework::App& app, const std::filesystem::path& path) {
  std::error_code error;
  // A relative path is resolved against the current directory, and the absolute form is what gets
  // checked and revealed.
  auto absolute = std::filesystem::absolute(path, error);
  if (!error && !std::filesystem::exists(absolute, error)) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return log::warn(kWorkerTarget, "open-external: reveal refused ({})", error.message());
  auto revealed = app.platform().shell().reveal_path(absolute);
  if (!revealed) return log::warn(kWorkerTarget, "open-external: reveal refused ({})", revealed.error());
  log::info(kWorkerTarget, "open-external: reveal finished");
}

// Success means only that the thread started; a refused reveal shows up in the log alone. The path
// is captured by value because the thread can outlive the caller's argument.
Result<void> spawn_reveal_in_file_manager(const framework::App& app, const std::filesystem::path& path) {
  auto started = threads::spawn_background("open-external", [app, path] { reveal_in_file_manager(app, path); });
  if (!started) return fail(fmt::format("could not start opener: {}", started.error()));
  return {};
}

Result<void> add_bridge_commands(framework::CommandTable& table) {
  return table.add("open_external_url", framework::RunOn::Task, open_external_url);
}

}  // namespace tessaran::bridge
