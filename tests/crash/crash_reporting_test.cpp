#include "crash/crash_reporting.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/lifecycle.h"
#include "base/log/log.h"
#include "base/threads.h"
#include "crash/report_once.h"
#include "envelope_reader.h"
#include "https_server.h"

namespace tessaran::crash {
namespace {

using testing::parse_envelope;
using testing::Reply;
using testing::StandInServer;

constexpr const char* kDsn = "https://0123456789abcdef0123456789abcdef@sentry.tessaran.test/43";
constexpr const char* kEnvelopePath = "/api/43/envelope/";

std::string_view tab_context_menu() noexcept { return "tab-context-menu"; }

CrashOptions test_options() {
  CrashOptions options = default_crash_options([](const char*) -> std::optional<std::string> { return std::nullopt; });
  options.dsn = kDsn;
  return options;
}

// A client bound to the process hub that sends to the stand-in server.
struct Reporting {
  explicit Reporting(CrashOptions options = test_options()) {
    server.route("POST", kEnvelopePath, Reply::json(200, R"({"id":"x"})"));
    server.install_client_settings();
    reset_report_keys_for_test();
    report::process_hub().configure_scope([](report::Scope& scope) { scope = report::Scope{}; });
    guard.emplace(std::move(*start_crash_reporting_with(std::move(options))));
  }
  ~Reporting() { guard.reset(); }

  std::vector<testing::ParsedEnvelope> envelopes() {
    EXPECT_TRUE(guard->client().flush(std::chrono::seconds(10)));
    std::vector<testing::ParsedEnvelope> out;
    for (const auto& request : server.requests()) {
      if (request.path != kEnvelopePath) continue;
      auto parsed = parse_envelope(request.body);
      EXPECT_TRUE(parsed) << request.body;
      if (parsed) out.push_back(std::move(*parsed));
    }
    return out;
  }

  StandInServer server;
  std::optional<crash::CrashGuard> guard;
};

TEST(PrepareCrashEvent, PanicGetsFingerprintTagsAndRedactions) {
  crash::register_native_popup_reader(tab_context_menu);
  set_app_phase(AppPhase::SetupNativeShell);
  crash::CrashEvent event;
  event.exceptions.push_back(
      {"panic", std::string("lost QX_SESSION=abc123 while reading /home/someone/notes.txt"), "panic", false, {}});
  event.message = "failed for someone@example.com";
  event.tags["note"] = "see https://www.tessaran.com/app?code=secret";
  event.extra["nested"] = {{"list", {"a@example.com", 3, {{"path", "/home/someone/x"}}}}, {"flag", true}};
  report::Breadcrumb crumb;
  crumb.message = "opened /home/someone/a.png";
  crumb.data["outer"] = {{"inner", {"token=abc", 7}}};
  event.breadcrumbs.push_back(crumb);
  event.user = report::User{"user-1", "a@example.com", "someone", "10.0.0.1", {{"plan", "pro"}}};
  event.request = nlohmann::json{{"url", "https://x"}};
  event.server_name = "host.local";
  crash::DebugImage image;
  image.code_file = "/home/Someone/lib/libx.so";
  image.debug_file = "/home/Someone/lib/libx.so";
  event.debug_images.push_back(image);

  const CrashEvent out = prepare_crash_event(event);
  set_app_phase(AppPhase::Starting);
  crash::register_native_popup_reader(nullptr);

  EXPECT_EQ(out.dist, "linux-x86_64");
  EXPECT_EQ(out.tags.at("run_id"), run_id());
  EXPECT_EQ(out.tags.at("main_thread_phase"), "setup-native-shell");
  EXPECT_EQ(out.tags.at("native_popup"), "tab-context-menu");
  ASSERT_EQ(out.fingerprint.size(), 4u);
  EXPECT_EQ(out.fingerprint[0], "native-panic");
  EXPECT_EQ(out.fingerprint[1], redact_for_log(*event.exceptions[0].value));
  EXPECT_EQ(out.fingerprint[1].find("abc123"), std::string::npos);
  EXPECT_EQ(out.fingerprint[2], "setup-native-shell");
  EXPECT_EQ(out.fingerprint[3], "tab-context-menu");
  EXPECT_EQ(*out.exceptions[0].value, redact_for_log(*event.exceptions[0].value));
  EXPECT_EQ(*out.message, redact_for_log(*event.message));
  EXPECT_EQ(out.tags.at("note"), redact_for_log(event.tags.at("note")));
  EXPECT_EQ(out.extra.at("nested")["list"][0], redact_for_log("a@example.com"));
  EXPECT_EQ(out.extra.at("nested")["list"][1], 3);
  EXPECT_EQ(out.extra.at("nested")["list"][2]["path"], redact_for_log("/home/someone/x"));
  EXPECT_EQ(out.extra.at("nested")["flag"], true);
  EXPECT_EQ(*out.breadcrumbs[0].message, redact_for_log("opened /home/someone/a.png"));
  EXPECT_EQ(out.breadcrumbs[0].data.at("outer")["inner"][0], redact_for_log("token=abc"));
  EXPECT_EQ(out.breadcrumbs[0].data.at("outer")["inner"][1], 7);
  ASSERT_TRUE(out.user);
  EXPECT_EQ(out.user->id, "user-1");
  EXPECT_FALSE(out.user->email || out.user->username || out.user->ip_address);
  EXPECT_TRUE(out.user->other.empty());
  EXPECT_FALSE(out.request || out.server_name);
  EXPECT_EQ(*out.debug_images[0].code_file, "/home/<user>/lib/libx.so");
}

TEST(PrepareCrashEvent, FingerprintOnlyForTheFirstPanicWithAValue) {
  crash::CrashEvent no_value;
  no_value.fingerprint = {"client-made"};
  no_value.exceptions.push_back({"panic", std::nullopt, "panic", false, {}});
  no_value.exceptions.push_back({"panic", std::string("second"), "panic", false, {}});
  EXPECT_EQ(crash::prepare_crash_event(no_value).fingerprint, std::vector<std::string>{"client-made"});

  crash::CrashEvent error;
  error.fingerprint = {"native", "op", "msg"};
  error.exceptions.push_back({"std::runtime_error", std::string("x"), "generic", true, {}});
  const CrashEvent out = prepare_crash_event(error);
  EXPECT_EQ(out.fingerprint, error.fingerprint);
  EXPECT_EQ(out.tags.at("native_popup"), "none");  // no menus registered: nothing can be open
  EXPECT_EQ(out.tags.at("main_thread_phase"), "starting");
}

TEST(RedactUserPaths, OneFolderAfterTheFirstMarker) {
  const std::pair<std::string, std::string> rows[] = {
      {"C:\\Users\\someone\\AppData\\Local\\app.exe", "C:\\Users\\<user>\\AppData\\Local\\app.exe"},
      {"/home/someone", "/home/<user>"},
      {"D:\\USERS\\Someone\\x.dll", "D:\\USERS\\<user>\\x.dll"},
      {"/Users/a/lib and \\users\\b\\c", "/Users/<user>/lib and \\users\\b\\c"},
      {"/home//lib.so", "/home/<user>/lib.so"},
      {"/usr/lib/libc.so.6", "/usr/lib/libc.so.6"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(crash::redact_user_paths(input), expected) << input;
}

TEST(CrashEnvironment, ProxyChainAndSslVerify) {
  struct Row {
    std::map<std::string, std::string> env;
    std::optional<std::string> http;
    std::optional<std::string> https;
    bool accept_invalid;
  };
  const Row rows[] = {
      {{}, std::nullopt, std::nullopt, false},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}}, "http://a:1", "http://a:1", false},
      {{{"http_proxy", "http://b:1"}}, "http://b:1", "http://b:1", false},
      {{{"HTTP_PROXY", "http://\xff:1"}, {"http_proxy", "http://b:1"}}, "http://b:1", "http://b:1", false},
      {{{"HTTP_PROXY", "http://a:1"}, {"https_proxy", "http://c:1"}}, "http://a:1", "http://c:1", false},
      {{{"HTTPS_PROXY", "http://d:1"}, {"https_proxy", "http://c:1"}}, std::nullopt, "http://d:1", false},
      {{{"SSL_VERIFY", "false"}}, std::nullopt, std::nullopt, true},
      {{{"SSL_VERIFY", "FALSE"}}, std::nullopt, std::nullopt, false},
      {{{"SSL_VERIFY", "0"}}, std::nullopt, std::nullopt, false},
  };
  for (const auto& row : rows) {
    crash::CrashOptions options;
    crash::apply_crash_environment(options, [&](const char* name) -> std::optional<std::string> {
      auto it = row.env.find(name);
      return it == row.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(options.proxy.http, row.http);
    EXPECT_EQ(options.proxy.https, row.https);
    EXPECT_EQ(options.accept_invalid_certs, row.accept_invalid);
  }
}

TEST(CrashClient, ReportReachesTheServiceAsAnEnvelope) {
  Reporting reporting;
  add_redacted_breadcrumb("sync", "copied /home/someone/a.png");
  record_shell_operation(ReportLevel::Warning, "sync.copy-failed", "copy failed for someone@example.com",
                         {{"error", "disk full"}});
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& envelope = envelopes[0];
  const auto request = reporting.server.requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(request.header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_key=0123456789abcdef0123456789abcdef, "
            "sentry_client=tessaran-desktop/1.5.0");

  EXPECT_EQ(envelope.header["dsn"], kDsn);
  // The DSN's key is masked in every log line from the start on.
  EXPECT_EQ(redact_credentials("key 0123456789abcdef0123456789abcdef sent"), "key [redacted] sent");
  EXPECT_EQ(envelope.header["event_id"], envelope.event["event_id"]);
  EXPECT_EQ(envelope.item_header["type"], "event");
  EXPECT_EQ(envelope.item_header["length"], envelope.payload.size());
  const auto& event = envelope.event;
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event["release"], "tessaran-desktop@1.5.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["dist"], "linux-x86_64");
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"]["formatted"], redact_for_log("copy failed for someone@example.com"));
  EXPECT_EQ(event["tags"]["shell.operation"], "sync.copy-failed");
  EXPECT_EQ(event["tags"]["run_id"], run_id());
  EXPECT_EQ(event["tags"]["main_thread_phase"], "starting");
  EXPECT_EQ(event["extra"]["error"], "disk full");
  EXPECT_EQ(event["fingerprint"],
            nlohmann::json({"native", "sync.copy-failed", redact_for_log("copy failed for someone@example.com")}));
  EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
  ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["category"], "sync");
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], redact_for_log("copied /home/someone/a.png"));
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_FALSE(event["debug_meta"]["images"].empty());
  EXPECT_NE(envelope.payload.find("\"code_id\""), std::string::npos);
}

// A Latin-1 file name in a breadcrumb, extras, contexts or user fields is replaced,
// and neither this report nor a later one is dropped.
TEST(CrashClient, InvalidUtf8IsReplacedInsteadOfDroppingTheReport) {
  Reporting reporting;
  const std::string latin1 = "caf\xE9.png";
  report::Breadcrumb crumb;
  crumb.category = "sync";
  crumb.data["file"] = latin1;
  report::process_hub().add_breadcrumb(crumb);
  report::process_hub().configure_scope([&](report::Scope& scope) {
    scope.user = report::User{latin1, std::nullopt, std::nullopt, std::nullopt, {{"plan", latin1}}};
    scope.contexts["upload"] = {{"name", latin1}};
  });
  record_shell_operation(ReportLevel::Warning, "sync.copy-failed", "copy failed", {{"file", latin1}});
  record_shell_operation(ReportLevel::Warning, "sync.copy-failed", "second", {});
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  const auto& event = envelopes[0].event;
  const std::string replaced = "caf\xEF\xBF\xBD.png";
  EXPECT_EQ(event["extra"]["file"], replaced);
  EXPECT_EQ(event["contexts"]["upload"]["name"], replaced);
  EXPECT_EQ(event["breadcrumbs"]["values"][0]["data"]["file"], replaced);
  EXPECT_EQ(event["user"]["id"], replaced);
  EXPECT_EQ(envelopes[1].event["message"]["formatted"], "second");
}

// Fingerprints leave with the same redaction as the exception value: no home paths,
// no e-mail addresses.
TEST(PrepareCrashEvent, FingerprintsAreRedactedLikeExceptionValues) {
  crash::CrashEvent panic;
  const std::string value = "no such file /home/someone/notes.txt for someone@example.com";
  panic.exceptions.push_back({"panic", value, "panic", false, {}});
  const CrashEvent out = prepare_crash_event(panic);
  ASSERT_EQ(out.fingerprint.size(), 4u);
  EXPECT_EQ(out.fingerprint[1], *out.exceptions[0].value);
  EXPECT_EQ(out.fingerprint[1].find("someone"), std::string::npos);

  crash::CrashEvent operation;
  operation.fingerprint = {"native", "sync.copy-failed", value};
  const CrashEvent redacted = prepare_crash_event(operation);
  EXPECT_EQ(redacted.fingerprint, (std::vector<std::string>{"native", "sync.copy-failed", redact_for_log(value)}));
}

TEST(CrashClient, ForkedScopeStaysWithItsThread) {
  Reporting reporting;
  auto forked = report::process_hub().fork();
  forked->configure_scope([](report::Scope& scope) { scope.tags["watchdog"] = "yes"; });
  std::thread([&] { (void)forked->capture_event(report::ReportEvent{}); }).join();
  (void)report::process_hub().capture_event(report::ReportEvent{});
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  int with_tag = 0;
  for (const auto& envelope : envelopes) with_tag += envelope.event["tags"].contains("watchdog") ? 1 : 0;
  EXPECT_EQ(with_tag, 1);
}

TEST(CrashClient, CaptureModeDivertsOnlyItsOwnThread) {
  Reporting reporting;
  std::optional<crash::Envelope> captured;
  std::thread capturing([&] {
    crash::set_envelope_capture_enabled(true);
    (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("first")});
    (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("second")});
    crash::set_envelope_capture_enabled(false);
    captured = crash::take_captured_envelope();
  });
  capturing.join();
  (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("sent")});
  ASSERT_TRUE(captured);
  EXPECT_EQ(parse_envelope(captured->bytes)->event["message"]["formatted"], "second");
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].event["message"]["formatted"], "sent");
  EXPECT_FALSE(crash::take_captured_envelope());
}

TEST(ReportOncePerRun, FirstReportThenBreadcrumbs) {
  Reporting reporting;
  crash::report_once_per_run("vault-save-failed", ReportLevel::Warning, "session vault could not be saved",
                             {{"error", "E1"}});
  crash::report_once_per_run("vault-save-failed", ReportLevel::Error, "session vault could not be saved",
                             {{"error", "E2"}});
  crash::report_once_per_run("Vault-Save-Failed", ReportLevel::Info, "other case", {});
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0].event["tags"]["shell.operation"], "vault-save-failed");
  const auto& crumbs = envelopes[1].event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["category"], "report");
  EXPECT_EQ(crumbs[0]["message"], "deduped vault-save-failed at error: session vault could not be saved [error=E2]");
  EXPECT_TRUE(crash::report_key_seen_before("Vault-Save-Failed"));
}

TEST(ReportOncePerRun, TwoThreadsRacingOneKeySendOneReport) {
  Reporting reporting;
  std::latch start(2);
  auto racer = [&](const char* error) {
    start.arrive_and_wait();
    crash::report_once_per_run("tab-health-failed", ReportLevel::Warning, "tab health check failed",
                               {{"error", error}});
  };
  std::thread first(racer, "A");
  std::thread second(racer, "B");
  first.join();
  second.join();
  (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("after")});
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[0].event["tags"]["shell.operation"], "tab-health-failed");
  EXPECT_EQ(envelopes[1].event["message"]["formatted"], "after");
  // The loser of the race left exactly one breadcrumb, with its own fields.
  const auto& crumbs = envelopes[1].event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  const auto message = crumbs[0]["message"].get<std::string>();
  EXPECT_TRUE(message == "deduped tab-health-failed at warning: tab health check failed [error=A]" ||
              message == "deduped tab-health-failed at warning: tab health check failed [error=B]")
      << message;
}

TEST(PanicCapture, PanicOnANamedThreadIsReportedOnceWithThePhase) {
  Reporting reporting;
  set_app_phase(AppPhase::StartSyncEngine);
  for (int i = 0; i < 2; ++i) {
    auto thread = threads::spawn_named_thread("sync-engine",
                                              []() -> int { throw std::runtime_error("ledger row missing code=abc"); });
    ASSERT_TRUE(thread);
    EXPECT_FALSE(thread->join());
  }
  set_app_phase(AppPhase::Starting);
  (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("after")});
  auto envelopes = reporting.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  const auto& panic = envelopes[0].event;
  EXPECT_EQ(panic["level"], "fatal");
  EXPECT_EQ(panic["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(panic["exception"]["values"][0]["value"], redact_for_log("ledger row missing code=abc"));
  EXPECT_FALSE(panic["exception"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_EQ(panic["tags"]["main_thread_phase"], "start-sync-engine");
  EXPECT_EQ(panic["fingerprint"], nlohmann::json({"native-panic", redact_credentials("ledger row missing code=abc"),
                                                  "start-sync-engine", "none"}));
  EXPECT_EQ(panic["threads"]["values"][0]["name"], "sync-engine");
  // The repeat left a breadcrumb, seen by the next report.
  const auto& crumbs = envelopes[1].event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["category"], "report");
  EXPECT_NE(crumbs[0]["message"].get<std::string>().find("deduped native-panic"), std::string::npos);
}

TEST(CrashTransport, FlushAndCloseKeepTheirTimeLimits) {
  Reporting reporting;
  reporting.server.script("POST", kEnvelopePath, Reply::hung());
  (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("stuck")});
  EXPECT_FALSE(reporting.guard->client().flush(std::chrono::milliseconds(200)));
  EXPECT_FALSE(reporting.guard->client().close(std::chrono::milliseconds(200)));
  // Once closed, nothing more is queued or sent.
  (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("late")});
  reporting.server.release_hung();
  reporting.guard.reset();
  for (const auto& request : reporting.server.requests()) EXPECT_EQ(request.body.find("late"), std::string::npos);
}

TEST(CrashTransport, SendsThroughTheHttpsProxy) {
  StandInServer server;
  server.route("POST", kEnvelopePath, Reply::json(200, "{}"));
  testing::TunnelProxy proxy({{"sentry.tessaran.test:443", server.port()}});
  // The proxy resolves the name, as a real one does; the client only trusts the test CA.
  http::TestSettings ca_only;
  ca_only.extra_ca_pem = server.ca().ca_pem();
  http::set_test_settings_for_test(ca_only);
  crash::CrashOptions options = test_options();
  crash::apply_crash_environment(options, [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "https_proxy") return proxy.url();
    return std::nullopt;
  });
  auto guard = crash::start_crash_reporting_with(options);
  ASSERT_TRUE(guard);
  (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("via proxy")});
  EXPECT_TRUE(guard->client().flush(std::chrono::seconds(10)));
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"sentry.tessaran.test:443"});
  EXPECT_EQ(server.requests().size(), 1u);
  http::clear_test_settings_for_test();
}

TEST(CrashTransport, SslVerifyFalseAcceptsAnUntrustedServer) {
  StandInServer server;
  server.route("POST", kEnvelopePath, Reply::json(200, "{}"));
  http::TestSettings untrusted = server.client_settings();
  untrusted.extra_ca_pem.clear();
  http::set_test_settings_for_test(untrusted);
  for (const bool accept_invalid : {false, true}) {
    crash::CrashOptions options = test_options();
    crash::apply_crash_environment(options, [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "SSL_VERIFY") return accept_invalid ? "false" : "true";
      return std::nullopt;
    });
    auto guard = crash::start_crash_reporting_with(options);
    ASSERT_TRUE(guard);
    (void)report::process_hub().capture_event(report::ReportEvent{.message = std::string("tls")});
    EXPECT_TRUE(guard->client().flush(std::chrono::seconds(10)));
    EXPECT_EQ(server.requests().size(), accept_invalid ? 1u : 0u);
  }
  http::clear_test_settings_for_test();
}

TEST(StartCrashReporting, BuiltInDsnParsesAndABadOneIsRefused) {
  auto guard = crash::start_crash_reporting();
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(guard->client().crash_options().release, "tessaran-desktop@1.5.0");
  EXPECT_EQ(guard->client().crash_options().environment, "production");
  EXPECT_EQ(guard->client().options().max_breadcrumbs, 500u);
  EXPECT_EQ(crash::current_crash_client(), guard->shared_client());
  guard = fail("reset");
  EXPECT_EQ(crash::current_crash_client(), nullptr);

  crash::CrashOptions bad = test_options();
  bad.dsn = "https://sentry.tessaran.test/43";
  auto refused = crash::start_crash_reporting_with(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid value for DSN");
}

}  // namespace
}  // namespace tessaran::crash
