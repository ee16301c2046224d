// Single instance through the shared lock-file and socket hand-over: the first start
// listens, later starts hand over their arguments and working folder.
#include <fmt/format.h>

#include "base/log/log.h"
#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {
namespace {
constexpr std::string_view kTarget = "tessaran_desktop_lib::single_instance";
}

void GtkPlatform::Impl::release_single_instance() {
  instance_primary.reset();
  instance_secondary.reset();
}

Result<bool> GtkPlatform::do_acquire_single_instance(const std::string& identifier) {
  if (impl_->instance_primary) return true;
  impl_->instance_secondary.reset();
  if (auto claimed = take_early_claim()) return listen_as_primary(std::move(claimed));
  auto paths = single_instance_paths(identifier);
  if (!paths) {
    // Better a second window one day than no program at all.
    log::warn(kTarget, "single-instance: starting without single instance: {}", paths.error());
    return true;
  }
  auto acquired = platform::acquire_single_instance(*paths);
  if (!acquired) return fail(fmt::format("single instance: {}", acquired.error()));
  if (auto* second = std::get_if<SecondaryInstance>(&*acquired)) {
    impl_->instance_secondary.emplace(std::move(*second));
    return false;
  }
  return listen_as_primary(std::move(std::get<std::unique_ptr<PrimaryInstance>>(*acquired)));
}

Result<bool> GtkPlatform::listen_as_primary(std::unique_ptr<PrimaryInstance> primary) {
  // The listener thread queues the hand-over; the host sees it on the main thread, and
  // the second start is answered once it did.
  std::weak_ptr<TaskQueue> tasks = impl_->tasks;
  Impl* impl = impl_.get();
  auto listening = primary->start_listening([tasks, impl](Handover handover, PrimaryInstance::Handled handled) {
    auto queue = tasks.lock();
    if (!queue) return;
    queue->post([impl, handover = std::move(handover), handled = std::move(handled)] {
      // The second start's launch token: the window it shows is the user's request.
      if (!handover.activation_token.empty()) impl->activation_token = handover.activation_token;
      if (impl->host) impl->host->on_second_instance(handover.args, handover.cwd);
      handled();
    });
  });
  if (!listening) return fail(fmt::format("single instance: {}", listening.error()));
  impl_->instance_primary = std::move(primary);
  return true;
}

void GtkPlatform::do_release_single_instance() { impl_->release_single_instance(); }

Result<void> GtkPlatform::do_forward_to_primary(const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd) {
  if (!impl_->instance_secondary)
    return fail("single instance: acquire_single_instance did not find a running instance");
  auto sent = impl_->instance_secondary->hand_over(Handover{cwd.string(), args, impl_->launch_token});
  impl_->instance_secondary.reset();
  if (!sent) return fail(fmt::format("single instance: cannot hand over the arguments: {}", sent.error()));
  return {};
}

}  // namespace tessaran::platform::gtk
