#pragma once

// Crash reporting: our client for the Sentry envelope protocol, bound to the
// process-wide hub, with the hooks that complete and redact every event and
// breadcrumb, panic capture, and a transport that sends from its own thread.
//
//   auto guard = crash::start_crash_reporting();   // holds the client for the run
//   if (!guard) fatal(guard.error());            // "invalid value for DSN"
//   ... record_shell_operation(...) and panics are reported from here on ...
//   guard->client().flush(std::chrono::seconds(1));
//
// A thread that wants the envelope instead of a send (the feedback staging)
// switches capture on around its report:
//
//   crash::take_captured_envelope();
//   crash::set_envelope_capture_enabled(true);
//   ... report ...
//   crash::set_envelope_capture_enabled(false);
//   std::optional<crash::Envelope> envelope = crash::take_captured_envelope();

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/log/report_scope.h"
#include "base/log/shell_log_location.h"
#include "base/result.h"
#include "crash/dsn.h"
#include "crash/sentry_envelope.h"

namespace tessaran::crash {

// "tessaran-desktop@<version>", computed on first use.
const std::string& crash_release_name();
inline constexpr std::string_view kCrashEnvironment = "production";
// The platform and machine this build runs on ("linux-x86_64").
std::string_view crash_distribution();

// ---------------------------------------------------------------------------
// The open native popup, as reports name it.

// Gives "none", "app-menu", "tab-context-menu" or "link-context-menu". It runs in
// report hooks on any thread and in the fatal-signal handler, so it must only
// make a relaxed atomic load and return static text.
using NativePopupReader = std::string_view (*)() noexcept;

// The native menus register their reader once; nullptr removes it.
void register_native_popup_reader(NativePopupReader reader) noexcept;
// The reader's answer; "none" while no reader is registered (no native popup can
// be open without the menus). Async-signal-safe when the reader is.
std::string_view current_native_popup_name() noexcept;

// ---------------------------------------------------------------------------
// Hooks

// Completes and redacts an event before it leaves: distribution; the tags
// run_id, main_thread_phase and native_popup; the panic fingerprint; redacted
// message, exception values, tag values, breadcrumbs, extras and contexts;
// request, server name and the user's personal fields removed; user folders in
// module paths hidden. Never drops the event.
CrashEvent prepare_crash_event(CrashEvent event);
// Redacts a breadcrumb's message and data; always keeps it.
report::Breadcrumb filter_crash_breadcrumb(report::Breadcrumb breadcrumb);
// Strings become redact_for_log of themselves, arrays and objects recursively
// (keys unchanged); numbers, booleans and null stay.
void redact_crash_value(nlohmann::json& value);
// Replaces the one folder name after the first of "/users/", "/home/" or
// "\users\" (any letter case) with "<user>".
std::string redact_user_paths(std::string_view text);

// ---------------------------------------------------------------------------
// Transport

struct Envelope {
  std::string event_id;
  std::string bytes;
};

class CrashTransport {
 public:
  virtual ~CrashTransport() = default;
  // Queues the envelope; never waits on the network.
  virtual void send_envelope(Envelope envelope) = 0;
  // Sends one envelope now on the calling thread; success means the service accepted it.
  [[nodiscard]] virtual Result<void> send_now(const std::string& bytes) = 0;
  // Waits until everything queued was handed over; false when `timeout` ran out first.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes for at most `timeout`, then stops; later envelopes are dropped.
  virtual bool shutdown(std::chrono::milliseconds timeout) = 0;
};

struct CrashOptions {
  std::string dsn;
  std::string release;
  std::string environment{kCrashEnvironment};
  std::size_t max_breadcrumbs = 500;
  bool attach_stacktrace = true;
  bool debug_images = true;
  bool default_contexts = true;
  std::chrono::milliseconds shutdown_timeout{2000};
  std::function<CrashEvent(CrashEvent)> before_send;
  std::function<std::optional<report::Breadcrumb>(report::Breadcrumb)> before_breadcrumb;
  // Builds the transport once, when the client is made; create_crash_transport when empty.
  std::function<std::shared_ptr<CrashTransport>(const CrashOptions&, const Dsn&)> transport_factory;
  http::ProxySettings proxy;
  bool accept_invalid_certs = false;
  // Envelopes waiting for the sender; more are dropped.
  std::size_t queue_capacity = 64;
};

// The proxies and the certificate switch from HTTP_PROXY (else http_proxy),
// HTTPS_PROXY (else https_proxy, else the HTTP proxy) and SSL_VERIFY (exactly
// "false" accepts invalid certificates). Values that are not valid UTF-8 count
// as unset; an empty value means no proxy.
void apply_crash_environment(CrashOptions& options, const log::EnvLookup& env = log::real_env);

// The HTTP transport (its own sending thread, bounded queue) wrapped in a CapturingTransport.
std::shared_ptr<CrashTransport> create_crash_transport(const CrashOptions& options, const Dsn& dsn);

// Per-thread capture switch and slot (off and empty on every new thread).
void set_envelope_capture_enabled(bool enabled) noexcept;
bool envelope_capture_enabled() noexcept;
std::optional<Envelope> take_captured_envelope() noexcept;

// Holds the real transport; on a thread in capture mode the envelope goes into
// that thread's slot (replacing one left there) instead of being sent.
class CapturingTransport final : public CrashTransport {
 public:
  explicit CapturingTransport(std::shared_ptr<CrashTransport> inner) : inner_(std::move(inner)) {}
  void send_envelope(Envelope envelope) override { send_or_capture_envelope(std::move(envelope)); }
  void send_or_capture_envelope(Envelope envelope);
  Result<void> send_now(const std::string& bytes) override { return inner_->send_now(bytes); }
  bool flush(std::chrono::milliseconds timeout) override { return inner_->flush(timeout); }
  bool shutdown(std::chrono::milliseconds timeout) override { return inner_->shutdown(timeout); }

 private:
  std::shared_ptr<CrashTransport> inner_;
};

// ---------------------------------------------------------------------------
// Client

class CrashClient final : public report::ReportClient {
 public:
  CrashClient(CrashOptions options, Dsn dsn, std::shared_ptr<CrashTransport> transport);
  ~CrashClient() override;

  const report::ClientOptions& options() const override { return hub_options_; }
  const CrashOptions& crash_options() const { return options_; }
  const Dsn& dsn() const { return dsn_; }

  // The hub's events: completed, passed through before_send and queued.
  void capture_event(const report::ReportEvent& event) override;
  // A fully built event (exceptions, threads): completed and queued.
  void capture_crash_event(CrashEvent event);
  // Fills id, time, release, environment, contexts, debug images and (when
  // asked and none is there) the calling thread's stack, then runs before_send.
  CrashEvent complete_event(CrashEvent event, bool attach_stack = true) const;
  // complete_event, framed as an envelope: what capture_crash_event sends.
  Envelope prepare_envelope(CrashEvent event) const;

  bool flush(std::chrono::milliseconds timeout);
  // Flushes for at most `timeout` and stops the transport. Idempotent.
  bool close(std::chrono::milliseconds timeout);
  CrashTransport& transport() { return *transport_; }

 private:
  CrashOptions options_;
  report::ClientOptions hub_options_;
  Dsn dsn_;
  std::shared_ptr<CrashTransport> transport_;
  std::map<std::string, nlohmann::json> contexts_;
};

// Keeps the client bound to the process hub; dropping it unbinds the client and
// closes it, giving queued reports the shutdown timeout (2 s) to leave.
class CrashGuard {
 public:
  explicit CrashGuard(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {}
  CrashGuard(CrashGuard&&) noexcept = default;
  CrashGuard& operator=(CrashGuard&&) noexcept = delete;
  CrashGuard(const CrashGuard&) = delete;
  ~CrashGuard();

  CrashClient& client() const { return *client_; }
  const std::shared_ptr<CrashClient>& shared_client() const { return client_; }

 private:
  std::shared_ptr<CrashClient> client_;
};

// The built-in options: the DSN setting, release, "production", 500
// breadcrumbs, the two hooks, our transport, the environment's proxies.
CrashOptions default_crash_options(const log::EnvLookup& env = log::real_env);

// Parses the DSN ("invalid value for DSN"), makes the client, binds it to the
// process hub and installs the panic capture (once per process).
[[nodiscard]] Result<CrashGuard> start_crash_reporting_with(CrashOptions options);
[[nodiscard]] Result<CrashGuard> start_crash_reporting();

// The process hub's client when it is ours.
std::shared_ptr<CrashClient> current_crash_client();

// Reports a panic: an exception "panic" with the message and the thread's stack,
// level fatal. The first panic of a key (message, phase and popup) in a run is
// sent; later ones only leave a "report" breadcrumb. This is what the panic
// capture calls; it also writes the usual "thread '<name>' panicked" line.
void report_panic_event(std::string_view thread_name, std::string_view what);
void install_panic_capture();

}  // namespace tessaran::crash
