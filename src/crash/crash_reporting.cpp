/*
 * Turns reports and panics into Sentry envelopes and posts them over HTTP. Starting up parses the
 * DSN, builds transport and client, binds the client to the process hub and installs the panic
 * hook; the returned guard unbinds and closes the client when it goes. The client completes an
 * event, runs the redaction hook and frames the bytes on the reporting thread. The transport then
 * either keeps the envelope in a thread-local slot, when capture is on for that thread, or queues
 * it for one sender thread, so reporters do not wait on the network.
 */
#include "crash/crash_reporting.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/log/secrets.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "base/watched.h"
#include "crash/report_once.h"

#ifndef TESSARAN_CRASH_DSN
#define TESSARAN_CRASH_DSN "https://00000000000000000000000000000000@sentry.tessaran.com/43"
#endif
#ifndef TESSARAN_APP_VERSION
// Feeds the release name, the user agent and the client name in the auth header, so a build that
// defines it changes the three together.
#define TESSARAN_APP_VERSION "1.5.0"
#endif

namespace tessaran::crash {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::crash_reporting";
constexpr std::size_t kMaxEnvelopeAnswerBytes = 64 * 1024;

// Null until a reader is registered; the name then reads as "none".
std::atomic<NativePopupReader> g_popup_reader{nullptr};

// Capture is per thread: switching it on affects only envelopes made and sent by the same thread,
// and only that thread can take the result.
thread_local bool t_capture_enabled = false;
thread_local std::optional<Envelope> t_captured;

// Sends envelopes from its own thread; the reporting threads only queue.
class HttpCrashTransport final : public CrashTransport {
 public:
  // Construction does not fail. Without an HTTP client each post returns an error, and without a
  // sender thread send_envelope discards what it is given, so the program runs on without reports.
  HttpCrashTransport(const CrashOptions& options, const Dsn& dsn) : shared_(std::make_shared<Shared>()) {
    shared_->capacity = options.queue_capacity;
    shared_->url = dsn.envelope_url();
    shared_->auth = dsn.auth_header(std::string("tessaran-desktop/") + TESSARAN_APP_VERSION);
    http::ClientConfig config;
    config.connect_timeout = std::chrono::seconds(10);
    config.read_timeout = std::chrono::seconds(20);
    config.total_timeout = std::chrono::seconds(30);
    config.user_agent = std::string("tessaran-desktop/") + TESSARAN_APP_VERSION;
    config.proxy = options.proxy;
    config.verify_tls = !options.accept_invalid_certs;
    auto client = http::Client::build(std::move(config));
    if (client) {
      shared_->client.emplace(std::move(*client));
    } else {
      log::warn(kTarget, "crash: the report transport could not be built; reports are dropped error={}",
                redact_for_log(client.error().text()));
    }
    // The thread holds its own reference to the shared state and never touches the transport
    // object, so the state outlives the transport when shutdown detaches a thread that is still
    // sending.
    auto thread = threads::spawn_named_thread("crash-transport", [shared = shared_] { run(*shared); });
    if (thread) {
      thread_.emplace(std::move(*thread));
    } else {
      log::warn(kTarget, "crash: the report sender thread could not start error={}", thread.error());
    }
  }

  ~HttpCrashTransport() override { shutdown(std::chrono::milliseconds(0)); }

  void send_envelope(Envelope envelope) override {
    shared_->state.change([&](Queue& state) {
      if (state.stopping || !thread_) return;
      // The newest envelope is the one given up. With a capacity of 64, the envelope being sent is
      // already out of the queue, so 64 more can wait behind it and the next is dropped.
      if (state.queue.size() >= shared_->capacity) {
        ++state.dropped;
        log::debug(kTarget, "crash: report queue full; envelope dropped event_id={}", envelope.event_id);
        return;
      }
      state.queue.push_back(std::move(envelope));
    });
  }

  // Goes past the queue and blocks the caller for the whole request, but hands back the error,
  // which the crash-file upload needs to decide whether to keep or remove a file.
  Result<void> send_now(const std::string& bytes) override { return post(*shared_, bytes); }

  // Only waits; the queue stays open for later envelopes. Without a sender thread nothing is ever
  // queued, so the wait has nothing to wait for.
  bool flush(std::chrono::milliseconds timeout) override { return shared_->state.wait_for(timeout, drained); }

  // Stops the sender for good; envelopes offered afterwards are ignored. The result tells whether
  // the queue drained within the timeout. A second call, such as the destructor's after an
  // explicit close, finds the thread no longer joinable and leaves it alone.
  bool shutdown(std::chrono::milliseconds timeout) override {
    auto stop = [](Queue& state) {
      state.stopping = true;
      state.queue.clear();  // what did not leave in time is given up
      return true;
    };
    // Stopped in the same hold as the wait saw it drained, so no new send starts between.
    const bool emptied = shared_->state.wait_for_then(timeout, drained, stop).has_value();
    // On a timeout the stop step above has not run, so it is applied here; otherwise the sender
    // would go on working through the queue.
    if (!emptied) shared_->state.change(stop);
    if (thread_ && thread_->joinable()) {
      // A send still in flight may take its full time limit: never wait for it here.
      if (emptied) {
        (void)thread_->join();  // the loop ends at once: nothing queued, nothing in flight
      } else {
        thread_->detach();
      }
    }
    return emptied;
  }

 private:
  struct Queue {
    std::deque<Envelope> queue;
    // True from the moment an envelope is taken until its post has returned. An empty queue alone
    // does not mean delivered, so drained checks both.
    bool in_flight = false;
    bool stopping = false;
    std::size_t dropped = 0;
  };
  static bool drained(const Queue& state) { return state.queue.empty() && !state.in_flight; }

  struct Shared {
    Watched<Queue> state;
    std::size_t capacity = 64;
    std::string url;
    std::string auth;
    std::optional<http::Client> client;
  };

  // Static, with the shared state passed in, because it runs both on the sender thread and on the
  // thread that calls send_now.
  static Result<void> post(const Shared& shared, const std::string& bytes) {
    if (!shared.client) return fail("the report transport is not available");
    http::Request request;
    request.method = "POST";
    request.url = shared.url;
    request.headers.add("Content-Type", "application/x-sentry-envelope");
    request.headers.add("X-Sentry-Auth", shared.auth);
    request.body = bytes;
    request.max_body_bytes = kMaxEnvelopeAnswerBytes;
    auto response = shared.client->send(request);
    if (!response) return fail(response.error().text());
    // The wording is a contract: send_pending_crash_reports matches the prefix "status 4" and the
    // exact text "status 429" to tell a lasting refusal from a passing one. For example, "status
    // 413" discards the file, while "status 429" and "status 503" keep it. Redirect answers count
    // as failures too.
    if (response->status < 200 || response->status > 299) return fail(fmt::format("status {}", response->status));
    return {};
  }

  static void run(Shared& shared) {
    for (;;) {
      // Wakes for work or for a stop. Shutdown empties the queue in the same step that sets the
      // stop flag, so a stopping sender finds nothing to take and leaves the loop.
      auto next = shared.state.wait_then([](const Queue& state) { return state.stopping || !state.queue.empty(); },
                                         [](Queue& state) -> std::optional<Envelope> {
                                           if (state.queue.empty()) return std::nullopt;  // stopping, nothing left
                                           Envelope taken = std::move(state.queue.front());
                                           state.queue.pop_front();
                                           // Set in the same hold as the pop. Set later, a flush
                                           // could see an empty queue with nothing in flight and
                                           // report success before the post began.
                                           state.in_flight = true;
                                           return taken;
                                         });
      if (!next) return;
      Envelope& envelope = *next;
      Result<void> sent = post(shared, envelope.bytes);
      if (!sent) {
        // The service's or the network's trouble is never the program's: note it and go on.
        log::debug(kTarget, "crash: envelope not delivered event_id={} error={}", envelope.event_id,
                   redact_for_log(sent.error()));
      }
      // Reached after a failed post as well, since a flag left set would make flush and shutdown
      // run into their timeouts. The post itself runs outside the hold, so reporters can queue
      // meanwhile.
      shared.state.change([](Queue& state) { state.in_flight = false; });
    }
  }

  std::shared_ptr<Shared> shared_;
  std::optional<threads::NamedThread<void>> thread_;
};

std::optional<std::string> env_text(const log::EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  // A value that is not valid UTF-8 counts as unset, so the lookup goes on to the next variable
  // name.
  if (value && !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

void redact_breadcrumb_in_place(report::Breadcrumb& breadcrumb) {
  if (breadcrumb.message) breadcrumb.message = redact_for_log(*breadcrumb.message);
  for (auto& [key, value] : breadcrumb.data) redact_crash_value(value);
}

}  // namespace

const std::string& crash_release_name() {
  // Never destroyed, as reports may still be made while the process exits.
  static const std::string& name = *new std::string(std::string("tessaran-desktop@") + TESSARAN_APP_VERSION);
  return name;
}

std::string_view crash_distribution() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

void register_native_popup_reader(NativePopupReader reader) noexcept {
  // Release here pairs with acquire in current_native_popup_name, so whoever sees the reader also
  // sees what was set up before it was registered.
  g_popup_reader.store(reader, std::memory_order_release);
}

// The fatal-signal handler calls this too, so a registered reader must be async-signal-safe: no
// locks and no allocation. The handler writes the name between JSON quotes without escaping it, so
// the name must not contain quotes, backslashes or control characters.
std::string_view current_native_popup_name() noexcept {
  NativePopupReader reader = g_popup_reader.load(std::memory_order_acquire);
  return reader != nullptr ? reader() : std::string_view("none");
}

// ---------------------------------------------------------------------------
// Hooks

void redact_crash_value(nlohmann::json& value) {
  // Walks nested arrays and objects and rewrites only the strings in them. Object keys, numbers,
  // booleans and nulls stay as they are.
  if (value.is_string()) {
    value = redact_for_log(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_crash_value(element);
  }
}

std::string redact_user_paths(std::string_view text) {
  // Only ASCII letters are folded, byte for byte, so an offset found in the lowered copy is valid
  // in the original, whose spelling is kept in the result.
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Marker {
    std::string_view text;
    char separator;
  };
  constexpr Marker kMarkers[] = {{"/users/", '/'}, {"/home/", '/'}, {"\\users\\", '\\'}};
  for (const Marker& marker : kMarkers) {
    const std::size_t found = lowered.find(marker.text);
    if (found == std::string::npos) continue;
    // For "/home/ann/lib/a.so" the marker is found at 0 and is 6 long, so the name starts at 6 and
    // ends at the separator at 9; only "ann" is replaced. For "/home/ann" no separator follows and
    // the name runs to the end of the text.
    const std::size_t start = found + marker.text.size();
    std::size_t end = text.find(marker.separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string out(text.substr(0, start));
    out += "<user>";
    out += text.substr(end);
    return out;
  }
  return std::string(text);
}

report::Breadcrumb filter_crash_breadcrumb(report::Breadcrumb breadcrumb) {
  redact_breadcrumb_in_place(breadcrumb);
  return breadcrumb;
}

// The default before_send hook, so it sees the event after complete_event has filled in contexts,
// images and stack, and redacts those along with the caller's own data.
CrashEvent prepare_crash_event(CrashEvent event) {
  event.dist = std::string(crash_distribution());

  // Outside texts can reach tags (and contexts, exception values): they leave
  // redacted like everything else. Our three tags are set afterwards.
  for (auto& [key, value] : event.tags) value = redact_for_log(value);
  const std::string_view phase = app_phase_name(current_app_phase());
  const std::string_view popup = current_native_popup_name();
  event.tags["run_id"] = run_id();
  event.tags["main_thread_phase"] = std::string(phase);
  event.tags["native_popup"] = std::string(popup);

  for (const CrashException& exception : event.exceptions) {
    // Only the first exception of type "panic" sets the fingerprint, from its message, the phase
    // and the popup; the same panic in another phase thus gets a fingerprint of its own. Fatal
    // signals carry the signal name as their type and keep the fingerprint they came with.
    if (exception.type != "panic") continue;
    if (exception.value) {
      event.fingerprint = {"native-panic", *exception.value, std::string(phase), std::string(popup)};
    }
    break;
  }
  // Fingerprints leave as redacted as the exception value they may repeat.
  for (std::string& part : event.fingerprint) part = redact_for_log(part);
  for (CrashException& exception : event.exceptions) {
    if (exception.value) exception.value = redact_for_log(*exception.value);
  }

  if (event.message && !event.verbatim_message) event.message = redact_for_log(*event.message);
  for (auto& breadcrumb : event.breadcrumbs) redact_breadcrumb_in_place(breadcrumb);
  for (auto& [key, value] : event.extra) redact_crash_value(value);
  for (auto& [key, value] : event.contexts) redact_crash_value(value);
  event.request.reset();
  event.server_name.reset();
  if (event.user) {
    event.user->email.reset();
    event.user->username.reset();
    event.user->ip_address.reset();
    event.user->other.clear();
  }
  for (DebugImage& image : event.debug_images) {
    if (!image.code_file || !image.debug_file) continue;
    image.code_file = redact_user_paths(*image.code_file);
    image.debug_file = redact_user_paths(*image.debug_file);
  }
  return event;
}

// ---------------------------------------------------------------------------
// Transport

void apply_crash_environment(CrashOptions& options, const log::EnvLookup& env) {
  // Upper-case names win over lower-case ones, and HTTPS falls back to the HTTP proxy only when
  // neither HTTPS name is set. An empty value counts as set: with HTTP_PROXY given and HTTPS_PROXY
  // empty, the fallback is skipped and HTTPS gets no proxy.
  std::optional<std::string> http_proxy = env_text(env, "HTTP_PROXY");
  if (!http_proxy) http_proxy = env_text(env, "http_proxy");
  std::optional<std::string> https_proxy = env_text(env, "HTTPS_PROXY");
  if (!https_proxy) https_proxy = env_text(env, "https_proxy");
  if (!https_proxy) https_proxy = http_proxy;
  options.proxy.http = http_proxy && !http_proxy->empty() ? http_proxy : std::nullopt;
  options.proxy.https = https_proxy && !https_proxy->empty() ? https_proxy : std::nullopt;
  const std::optional<std::string> ssl_verify = env("SSL_VERIFY");
  // Only the exact text "false" turns the certificate check off; "0", "False" or an unset variable
  // leave it on.
  options.accept_invalid_certs = ssl_verify && *ssl_verify == "false";
}

std::shared_ptr<CrashTransport> create_crash_transport(const CrashOptions& options, const Dsn& dsn) {
  return std::make_shared<CapturingTransport>(std::make_shared<HttpCrashTransport>(options, dsn));
}

void set_envelope_capture_enabled(bool enabled) noexcept { t_capture_enabled = enabled; }
bool envelope_capture_enabled() noexcept { return t_capture_enabled; }

std::optional<Envelope> take_captured_envelope() noexcept {
  std::optional<Envelope> out = std::move(t_captured);
  // Moving from an optional leaves it engaged with a moved-from value, so without the reset the
  // next call would return an empty envelope instead of none.
  t_captured.reset();
  return out;
}

void CapturingTransport::send_or_capture_envelope(Envelope envelope) {
  if (t_capture_enabled) {
    // One slot per thread: a second capture before the first is taken replaces it.
    t_captured = std::move(envelope);
    return;
  }
  inner_->send_envelope(std::move(envelope));
}

// ---------------------------------------------------------------------------
// Client

CrashClient::CrashClient(CrashOptions options, Dsn dsn, std::shared_ptr<CrashTransport> transport)
    : options_(std::move(options)), dsn_(std::move(dsn)), transport_(std::move(transport)) {
  hub_options_.max_breadcrumbs = options_.max_breadcrumbs;
  hub_options_.before_breadcrumb = options_.before_breadcrumb;
  if (options_.default_contexts) contexts_ = default_contexts();
}

CrashClient::~CrashClient() { close(std::chrono::milliseconds(0)); }

// Fills in only what the event lacks, so values set by the caller win; emplace likewise keeps a
// context the event already has under the same key. The before_send hook runs last and may change
// anything filled in here.
CrashEvent CrashClient::complete_event(CrashEvent event, bool attach_stack) const {
  if (event.event_id.empty()) event.event_id = new_event_id();
  if (event.timestamp == Clock::SystemTime{}) event.timestamp = clock().now_system();
  if (!event.release) event.release = options_.release;
  if (!event.environment) event.environment = options_.environment;
  for (const auto& [key, value] : contexts_) event.contexts.emplace(key, value);
  if (options_.debug_images && event.debug_images.empty()) event.debug_images = loaded_debug_images();
  // The signal envelopes are prepared at install time and pass false: a stack taken then would
  // show the installing code, and the handler writes the real one at the crash.
  if (options_.attach_stacktrace && attach_stack) {
    bool has_stack = false;
    for (const auto& exception : event.exceptions) has_stack = has_stack || !exception.frames.empty();
    for (const auto& thread : event.threads) has_stack = has_stack || !thread.frames.empty();
    // One stack anywhere in the event is enough. A panic brings its frames on the exception, so no
    // second thread entry is added for it.
    if (!has_stack) {
      ThreadInfo thread;
      thread.name = threads::current_thread_name();
      thread.crashed = true;
      thread.frames = capture_stack(2);
      event.threads.push_back(std::move(thread));
    }
  }
  if (options_.before_send) event = options_.before_send(std::move(event));
  return event;
}

Envelope CrashClient::prepare_envelope(CrashEvent event) const {
  event = complete_event(std::move(event));
  Envelope envelope;
  // The capture flag is read here to choose the framing and again in the transport to choose the
  // route. Both reads must happen on the same thread with the flag unchanged, or an envelope
  // framed for storage would be sent directly, or the reverse.
  if (envelope_capture_enabled()) {
    // A captured envelope is stored and sent later, unchanged.
    envelope.event_id = hyphenated_event_id(event.event_id);
    envelope.bytes = frame_stored_envelope(event, dsn_.to_string());
    return envelope;
  }
  envelope.event_id = event.event_id;
  envelope.bytes = frame_envelope(event, dsn_.to_string(), clock().now_system());
  return envelope;
}

void CrashClient::capture_event(const report::ReportEvent& event) {
  capture_crash_event(crash_event_from_report(event));
}

void CrashClient::capture_crash_event(CrashEvent event) {
  transport_->send_envelope(prepare_envelope(std::move(event)));
}

bool CrashClient::flush(std::chrono::milliseconds timeout) { return transport_->flush(timeout); }

bool CrashClient::close(std::chrono::milliseconds timeout) { return transport_->shutdown(timeout); }

CrashGuard::~CrashGuard() {
  if (!client_) return;
  // Unbinds first, so reports through the hub do not reach a client that is closing, and only if
  // the hub still holds this client; one bound later by someone else stays.
  if (report::process_hub().client() == client_) report::process_hub().bind_client(nullptr);
  client_->close(client_->crash_options().shutdown_timeout);
}

// Redaction enters through the two hooks set here. Options built from scratch for
// start_crash_reporting_with get none unless they set the hooks themselves.
CrashOptions default_crash_options(const log::EnvLookup& env) {
  CrashOptions options;
  options.dsn = TESSARAN_CRASH_DSN;
  options.release = crash_release_name();
  options.environment = std::string(kCrashEnvironment);
  options.max_breadcrumbs = 500;
  options.attach_stacktrace = true;
  options.before_send = prepare_crash_event;
  options.before_breadcrumb = [](report::Breadcrumb breadcrumb) -> std::optional<report::Breadcrumb> {
    return filter_crash_breadcrumb(std::move(breadcrumb));
  };
  options.transport_factory = create_crash_transport;
  apply_crash_environment(options, env);
  return options;
}

namespace {

// The key of the configured DSN (and a secret part, should one be there) is masked in
// every log line and report, also when the DSN is refused.
void register_dsn_keys(std::string_view dsn) {
  const std::size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return;
  std::string_view rest = dsn.substr(scheme_end + 3);
  // Cut at the end of the host part first, so an @ in the path or query is not taken for the end
  // of the key. From "k:s@host/43" this leaves "k:s@host", and "k:s", "k" and "s" are registered.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return;
  const std::string_view user_info = rest.substr(0, at);
  log::register_secret(user_info);
  const std::size_t colon = user_info.find(':');
  if (colon != std::string_view::npos) {
    log::register_secret(user_info.substr(0, colon));
    log::register_secret(user_info.substr(colon + 1));
  }
}

}  // namespace

// The order matters: keys are registered before parsing can fail and be logged, the transport is
// built before the options are moved into the client, and the client is bound before the panic
// hook goes in. A refused DSN returns before anything is bound or hooked.
Result<CrashGuard> start_crash_reporting_with(CrashOptions options) {
  register_dsn_keys(options.dsn);
  Result<Dsn> dsn = parse_dsn(options.dsn);
  if (!dsn) return fail(std::move(dsn.error()));
  if (options.accept_invalid_certs) {
    log::warn(kTarget, "crash: SSL_VERIFY=false; crash reports are sent without checking the server certificate");
  }
  auto factory = options.transport_factory ? options.transport_factory : create_crash_transport;
  std::shared_ptr<CrashTransport> transport = factory(options, *dsn);
  auto client = std::make_shared<CrashClient>(std::move(options), std::move(*dsn), std::move(transport));
  report::process_hub().bind_client(client);
  install_panic_capture();
  return CrashGuard(std::move(client));
}

Result<CrashGuard> start_crash_reporting() { return start_crash_reporting_with(default_crash_options()); }

// Null when no client is bound or the bound one is of another type.
std::shared_ptr<CrashClient> current_crash_client() {
  return std::dynamic_pointer_cast<CrashClient>(report::process_hub().client());
}

void report_panic_event(std::string_view thread_name, std::string_view what) {
  // What ran before the capture still runs: the one stderr line per panic.
  const std::string line = fmt::format("thread '{}' panicked: {}\n", thread_name, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  // Client and scope come from one snapshot, and the snapshot's reference keeps the client alive
  // until the report is handed over, even if the guard unbinds it meanwhile.
  report::HubSnapshot snapshot = report::process_hub().snapshot();
  if (!snapshot.client) return;
  const std::string_view phase = app_phase_name(current_app_phase());
  const std::string_view popup = current_native_popup_name();
  // The thread name is not part of the key: two threads that panic with the same message in the
  // same phase and popup give one report, and the second leaves only a breadcrumb.
  const std::string key = fmt::format("native-panic.{}.{}.{}", phase, popup, redact_credentials(what));
  if (report_key_seen_before(key)) {
    add_redacted_breadcrumb("report", fmt::format("deduped native-panic at fatal: {} [thread={} main_thread_phase={}]",
                                                  what, thread_name, phase));
    return;
  }
  report::ReportEvent base;
  base.level = ReportLevel::Fatal;
  base.timestamp = clock().now_system();
  snapshot.scope.apply_to(base);
  auto client = std::dynamic_pointer_cast<CrashClient>(snapshot.client);
  if (!client) {
    // Someone else's client cannot carry an exception: report the message.
    base.message = fmt::format("thread '{}' panicked: {}", thread_name, what);
    snapshot.client->capture_event(base);
    return;
  }
  CrashEvent event = crash_event_from_report(base);
  CrashException exception;
  exception.type = "panic";
  exception.value = std::string(what);
  exception.mechanism = "panic";
  exception.handled = false;
  exception.frames = capture_stack(1);
  event.exceptions.push_back(std::move(exception));
  event.threads.push_back(ThreadInfo{std::string(thread_name), true, {}});
  client->capture_crash_event(std::move(event));
}

void install_panic_capture() {
  // The hook stays installed after the guard is gone; report_panic_event then finds no client and
  // stops after the stderr line. Starting again only binds a new client.
  static std::once_flag once;
  std::call_once(once, [] { threads::set_panic_hook(report_panic_event); });
}

}  // namespace tessaran::crash
