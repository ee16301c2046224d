#pragma once

// The locale switch's main-thread half: validated texts are applied to menus, tray and
// window titles with rollback, become the translation state, and reach every product tab.
//
//   add_locale_commands(table);   // set_shell_locale, a task command

#include <functional>
#include <future>
#include <memory>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "i18n/copy_state.h"

namespace tessaran::menus {

inline constexpr std::string_view kNativeApplyDidNotComplete = "Native translation application did not complete";

// What the command hands to the main thread; the promise is the result channel, broken
// when the job is destroyed unrun.
struct NativeCopyApplyJob {
  framework::App app;
  std::shared_ptr<std::promise<Result<void>>> result;
  i18n::NativeCopySnapshot next;
  std::string script_locale;
};

void apply_native_copy_on_main_thread(NativeCopyApplyJob job);
// Blocks until the job's result arrives (or the job is gone unrun).
Result<void> await_native_apply_result(std::future<Result<void>> result);

// Posts the job; the wait runs on the blocking pool, which hands the result to `done`.
void apply_native_copy_async(const framework::App& app, i18n::NativeCopySnapshot next,
                             std::function<void(Result<void>)> done);

Result<void> add_locale_commands(framework::CommandTable& table);

}  // namespace tessaran::menus
