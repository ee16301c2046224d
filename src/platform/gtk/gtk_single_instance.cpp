// Single instance through the shared lock-file and socket hand-over: the first start
// listens, later starts hand over their arguments and working folder.
#include <fmt/format.h>

#include "platform/gtk/gtk_impl.h"

namespace tessaran::platform::gtk {

void GtkPlatform::Impl::release_single_instance() {
  instance_primary.reset();
  instance_secondary.reset();
}

Result<bool> GtkPlatform::acquire_single_instance(const std::string& identifier) {
  if (impl_->instance_primary) return true;
  impl_->instance_secondary.reset();
  auto paths = single_instance_paths(identifier);
  if (!paths) return fail(fmt::format("single instance: {}", paths.error()));
  auto acquired = platform::acquire_single_instance(*paths);
  if (!acquired) return fail(fmt::format("single instance: {}", acquired.error()));
  if (auto* second = std::get_if<SecondaryInstance>(&*acquired)) {
    impl_->instance_secondary.emplace(std::move(*second));
    return false;
  }
  auto primary = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*acquired));
  // The listener thread only queues the hand-over; the host sees it on the main thread.
  std::weak_ptr<TaskQueue> tasks = impl_->tasks;
  Impl* impl = impl_.get();
  auto listening = primary->start_listening([tasks, impl](Handover handover) {
    auto queue = tasks.lock();
    if (!queue) return;
    queue->post([impl, handover = std::move(handover)] {
      if (impl->host) impl->host->on_second_instance(handover.args, handover.cwd);
    });
  });
  if (!listening) return fail(fmt::format("single instance: {}", listening.error()));
  impl_->instance_primary = std::move(primary);
  return true;
}

Result<void> GtkPlatform::forward_to_primary(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  if (!impl_->instance_secondary)
    return fail("single instance: acquire_single_instance did not find a running instance");
  auto sent = impl_->instance_secondary->hand_over(Handover{cwd.string(), args});
  impl_->instance_secondary.reset();
  if (!sent) return fail(fmt::format("single instance: cannot hand over the arguments: {}", sent.error()));
  return {};
}

}  // namespace tessaran::platform::gtk
