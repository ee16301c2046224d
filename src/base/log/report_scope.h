#pragma once

// The process-wide crash-reporting context: the bound client and the scope whose
// tags, user, contexts, extras, fingerprint and breadcrumbs go with every report.
//
// The client that turns a ReportEvent into an envelope and sends it lives
// elsewhere; it only has to implement ReportClient. With no client bound,
// reports and breadcrumbs go nowhere.
//
//   tessaran::report::process_hub().bind_client(std::make_shared<MyClient>(options));
//   tessaran::report::process_hub().configure_scope([](Scope& s) { s.tags["k"] = "v"; });

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/result.h"

namespace tessaran::report {

struct Breadcrumb {
  std::string type = "default";
  std::string category;
  ReportLevel level = ReportLevel::Info;
  std::optional<std::string> message;
  std::map<std::string, nlohmann::json> data;
  Clock::SystemTime timestamp{};
};

struct User {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> ip_address;
  std::map<std::string, nlohmann::json> other;
};

// A file that goes with a report as an item of its own.
struct Attachment {
  std::string bytes;
  std::string filename;
  std::string content_type = "application/octet-stream";
  std::string attachment_type = "event.attachment";
};

// One report as the client receives it, with the scope already applied.
struct ReportEvent {
  ReportLevel level = ReportLevel::Error;
  std::optional<std::string> message;
  std::map<std::string, std::string> tags{};
  std::map<std::string, nlohmann::json> extras{};
  std::vector<std::string> fingerprint{};
  std::vector<Breadcrumb> breadcrumbs{};
  std::map<std::string, nlohmann::json> contexts{};
  std::optional<User> user{};
  Clock::SystemTime timestamp{};
  std::vector<Attachment> attachments{};
  // The user's own words (a feedback report): sent as written, not redacted.
  bool verbatim_message = false;
};

struct Scope {
  std::map<std::string, std::string> tags;
  std::optional<User> user;
  std::map<std::string, nlohmann::json> contexts;
  std::map<std::string, nlohmann::json> extras;
  std::vector<std::string> fingerprint;
  std::deque<Breadcrumb> breadcrumbs;
  std::vector<Attachment> attachments;

  // Fills what the event leaves unset: the event's own tags, extras, contexts,
  // user and fingerprint win; the scope's breadcrumbs come before the event's.
  void apply_to(ReportEvent& event) const;
};

struct ClientOptions {
  std::size_t max_breadcrumbs = 100;
  // May change the breadcrumb or drop it (nullopt). Runs on the adding thread.
  std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
};

class ReportClient {
 public:
  virtual ~ReportClient() = default;
  virtual const ClientOptions& options() const = 0;
  // Called on the reporting thread; must only queue the event, never block on the network.
  virtual void capture_event(const ReportEvent& event) = 0;
};

// A client and the scope it reports with. The copy a report works on.
struct HubSnapshot {
  std::shared_ptr<ReportClient> client;
  Scope scope;
};

class Hub {
 public:
  Hub() = default;
  explicit Hub(HubSnapshot start);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // nullptr unbinds; reports and breadcrumbs then go nowhere.
  void bind_client(std::shared_ptr<ReportClient> client);
  std::shared_ptr<ReportClient> client() const;

  // The client and a copy of the scope, taken under the read lock.
  HubSnapshot snapshot() const;
  Scope scope() const;
  // Changes the scope under the write lock; `change` must not call back into this hub.
  void configure_scope(const std::function<void(Scope&)>& change);

  // Runs the client's before-breadcrumb hook, appends the result and trims the
  // list to the client's maximum. Without a bound client nothing happens.
  void add_breadcrumb(Breadcrumb breadcrumb);

  // Applies the scope to the event and hands it to the client. An exception of the
  // client comes back as its text; with no client bound this is a success.
  Result<void> capture_event(ReportEvent event) const;

  // A hub for another thread: the same client and a copy of this scope, which the
  // new hub then changes without touching this one.
  std::unique_ptr<Hub> fork() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<ReportClient> client_;
  Scope scope_;
};

// The process-wide context; used whatever thread reports.
Hub& process_hub();

// Hands `event`, with `snapshot`'s scope applied, to its client. Catches what the client throws.
Result<void> capture_with(const HubSnapshot& snapshot, ReportEvent event);

}  // namespace tessaran::report
