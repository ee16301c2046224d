#pragma once

// The locale switch's main-thread half: validated texts are applied to menus, tray and
// window titles with rollback, become the translation state, and reach every product tab.
//
//   add_locale_commands(table);   // set_shell_locale, a task command

#include <functional>

#include "base/reply.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "i18n/i18n.h"

namespace tessaran::menus {

inline constexpr std::string_view kNativeApplyDidNotComplete = "Native translation application did not complete";

// What the command hands to the main thread; a job destroyed unrun takes the sender with
// it, which ends the wait.
struct NativeCopyApplyJob {
  framework::App app;
  reply::Sender<Result<void>> result;
  i18n::NativeCopySnapshot next;
  std::string script_locale;
};

void apply_native_copy_on_main_thread(NativeCopyApplyJob job);
// Hands the job's result to `done` once it arrives, or kNativeApplyDidNotComplete when the
// job is gone unrun. No time limit: a job still queued will run, so a failure told
// before it did would be untrue. Holds no thread while it waits.
void await_native_apply_result(const reply::Receiver<Result<void>>& result, std::function<void(Result<void>)> done);

// Posts the job and hands its result to `done` (the job sets menus, tray and titles and
// reaches every product tab).
void apply_native_copy_async(const framework::App& app, i18n::NativeCopySnapshot next,
                             std::function<void(Result<void>)> done);

Result<void> add_locale_commands(framework::CommandTable& table);

}  // namespace tessaran::menus
