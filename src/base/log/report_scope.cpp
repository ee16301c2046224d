/*
 * Keeps a reporting client and a scope together behind a shared mutex, and merges that scope into
 * each report on its way out. Reports work on a snapshot, so merging and the client's own work
 * happen after the lock is released. Breadcrumbs take the other path: through the client's hook
 * first, then into the stored scope under the write lock.
 */
#include "base/log/report_scope.h"

#include <exception>
#include <mutex>
#include <utility>

namespace tessaran::report {

void Scope::apply_to(ReportEvent& event) const {
  // emplace leaves an existing key alone: with k=a in the event and k=b in the scope, k stays a.
  for (const auto& [key, value] : tags) event.tags.emplace(key, value);
  for (const auto& [key, value] : extras) event.extras.emplace(key, value);
  for (const auto& [key, value] : contexts) event.contexts.emplace(key, value);
  if (!event.user && user) event.user = user;
  if (event.fingerprint.empty()) event.fingerprint = fingerprint;
  // Scope breadcrumbs are copied because the scope is const, the event's are moved: [a, b] and [c]
  // give [a, b, c].
  std::vector<Breadcrumb> merged(breadcrumbs.begin(), breadcrumbs.end());
  merged.insert(merged.end(), std::make_move_iterator(event.breadcrumbs.begin()),
                std::make_move_iterator(event.breadcrumbs.end()));
  event.breadcrumbs = std::move(merged);
  event.attachments.insert(event.attachments.begin(), attachments.begin(), attachments.end());
}

Hub::Hub(HubSnapshot start) : client_(std::move(start.client)), scope_(std::move(start.scope)) {}

void Hub::bind_client(std::shared_ptr<ReportClient> client) {
  std::unique_lock lock(mutex_);
  client_ = std::move(client);
}

std::shared_ptr<ReportClient> Hub::client() const {
  std::shared_lock lock(mutex_);
  return client_;
}

HubSnapshot Hub::snapshot() const {
  // One lock covers both copies; separate client() and scope() calls could straddle a change and
  // pair mismatched halves.
  std::shared_lock lock(mutex_);
  return HubSnapshot{client_, scope_};
}

Scope Hub::scope() const {
  std::shared_lock lock(mutex_);
  return scope_;
}

void Hub::configure_scope(const std::function<void(Scope&)>& change) {
  std::unique_lock lock(mutex_);
  change(scope_);
}

void Hub::add_breadcrumb(Breadcrumb breadcrumb) {
  // This shared_ptr also keeps `options` valid if the client is unbound while the hook runs.
  std::shared_ptr<ReportClient> client = this->client();
  if (!client) return;
  const ClientOptions& options = client->options();
  // The hook runs outside our lock so that a hook which reports cannot deadlock.
  std::optional<Breadcrumb> kept(std::move(breadcrumb));
  if (options.before_breadcrumb) {
    try {
      kept = options.before_breadcrumb(std::move(*kept));
    } catch (...) {
      // A failing hook may have been the one that redacts: better no breadcrumb than a leak.
      kept.reset();
    }
  }
  if (!kept) return;
  std::unique_lock lock(mutex_);
  // A breadcrumb filtered by one client's hook must not enter a scope now serving another.
  if (client_ != client) return;  // unbound or replaced meanwhile
  // Trimming drops the oldest first: at a maximum of 100, the 101st pushes out the first; a
  // maximum of 0 keeps none.
  scope_.breadcrumbs.push_back(std::move(*kept));
  while (scope_.breadcrumbs.size() > options.max_breadcrumbs) scope_.breadcrumbs.pop_front();
}

Result<void> capture_with(const HubSnapshot& snapshot, ReportEvent event) {
  if (!snapshot.client) return {};
  try {
    snapshot.scope.apply_to(event);
    snapshot.client->capture_event(event);
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("unknown exception");
  }
  return {};
}

Result<void> Hub::capture_event(ReportEvent event) const { return capture_with(snapshot(), std::move(event)); }

std::unique_ptr<Hub> Hub::fork() const { return std::make_unique<Hub>(snapshot()); }

Hub& process_hub() {
  static Hub hub;
  return hub;
}

}  // namespace tessaran::report
