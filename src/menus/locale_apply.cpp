/*
 * Switches the shell's language: a command validates the request, a job is posted to the main
 * thread, and the outcome travels back through a reply channel to the command's responder. On the
 * main thread the native texts are applied first, then stored as the translation state, and only
 * after both succeed does the new locale go to the product tabs.
 */
#include "menus/locale_apply.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "locale/locale.h"
#include "menus/native_menus.h"
#include "tabs/tabs.h"

namespace tessaran::menus {

namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib";

// Writing the previous texts back; a failure there leaves a mixture, which is logged.
void roll_back(const framework::App& app, const i18n::NativeCopySnapshot& previous) {
  if (auto restored = apply_native_locale(app, previous); !restored) {
    log::warn(kTarget, "locale: could not restore the previous native texts: {}", restored.error());
  }
}

// The snapshot has to be taken before anything changes, because it is what roll_back writes back.
// The caller gets the error of the failed step; a failed rollback is only logged.
Result<void> apply_and_store(const framework::App& app, const NativeCopyApplyJob& job) {
  auto* state = app.try_state<i18n::NativeCopyState>();
  if (state == nullptr) return fail(std::string(i18n::kNativeCopyUnavailable));
  auto previous = i18n::snapshot_native_copy(*state);
  if (!previous) return propagate(previous);
  if (auto applied = apply_native_locale(app, job.next); !applied) {
    roll_back(app, *previous);
    return applied;
  }
  // The new texts are already showing here, so a failed store must undo them or display and state
  // would disagree.
  if (auto stored = i18n::replace_native_copy(*state, job.next); !stored) {
    roll_back(app, *previous);
    return fail(std::string(i18n::kNativeCopyUnavailable));
  }
  return {};
}

void push_locale_to_product_tabs(const framework::App& app, const std::string& locale) {
  auto script = locale::locale_injection_script(locale, locale::LocaleApplyMode::Live);
  // Without a script the tabs keep their locale, yet the switch still counts as done. A tab that
  // fails below does not stop the others either.
  if (!script) return;
  for (const auto& label : app.webview_labels()) {
    if (!tabs::is_product_tab_label(label)) continue;
    auto webview = app.get_webview(label);
    if (!webview) continue;
    if (auto evaluated = webview->eval(*script); !evaluated) {
      log::warn(kTarget, "Could not apply locale {} to product tab {}: {}", locale, label, evaluated.error());
    }
  }
}

}  // namespace

void apply_native_copy_on_main_thread(NativeCopyApplyJob job) {
  Result<void> result = apply_and_store(job.app, job);
  if (result) push_locale_to_product_tabs(job.app, job.script_locale);
  job.result.send(std::move(result));
}

void await_native_apply_result(const reply::Receiver<Result<void>>& result, std::function<void(Result<void>)> done) {
  result.on_reply([done = std::move(done)](reply::Receiver<Result<void>>::Outcome outcome) {
    if (!outcome) return done(fail(std::string(kNativeApplyDidNotComplete)));
    done(std::move(*outcome));
  });
}

void apply_native_copy_async(const framework::App& app, i18n::NativeCopySnapshot next,
                             std::function<void(Result<void>)> done) {
  auto [sender, receiver] = reply::channel<Result<void>>();
  // Copied before next is moved into the job.
  std::string script_locale = next.locale;
  auto job = std::make_shared<NativeCopyApplyJob>(
      NativeCopyApplyJob{app, std::move(sender), std::move(next), std::move(script_locale)});
  // A job destroyed unrun (the loop ended) takes its sender with it, so the wait ends.
  app.post_to_main([job]() mutable {
    // Taking the pointer out of the closure lets the job end with this run, even if the closure is
    // kept longer.
    auto taken = std::move(job);
    apply_native_copy_on_main_thread(std::move(*taken));
  });
  await_native_apply_result(receiver, std::move(done));
}

Result<void> add_locale_commands(framework::CommandTable& table) {
  return table.add("set_shell_locale", framework::RunOn::Task, [](framework::Invoke& call) {
    // A payload that is not JSON is validated as an empty value.
    const auto* args = std::get_if<framework::Json>(&call.payload());
    auto next = locale::read_and_validate_shell_locale(args != nullptr ? *args : framework::Json());
    if (!next) return call.reject(next.error());
    auto responder = call.responder();
    apply_native_copy_async(call.app(), std::move(*next), [responder](Result<void> result) {
      if (result) return responder.resolve(nullptr);
      responder.reject(result.error());
    });
  });
}

}  // namespace tessaran::menus
