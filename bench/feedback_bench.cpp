// The settings snapshot at its limits (32 values of 131,072 bytes) saved and
// loaded, against a raw write, rename and read of the same bytes; and a
// diagnostics report with an 8 MiB shell log built, staged and posted to the
// stand-in's crash-report host, against a raw libcurl POST of the same envelope.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "base/log/shell_log_location.h"
#include "crash/crash_reporting.h"
#include "feedback/report.h"
#include "feedback/settings_snapshot.h"
#include "product_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;

// Two pairs of benchmarks, each a program path beside a plain version that handles a payload of
// about the same size. The snapshot pair shares limit_values; the report pair shares ReportStage,
// whose constructor writes the shell log, starts the crash client and keeps one built envelope for
// the raw POST. Everything is written below bench_dir, which must be called before the shell log
// folder is first asked for.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tessaran-feedback-bench.XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path made = make_temp_dir();
    // The shell log folder is chosen once per process from XDG_STATE_HOME.
    ::setenv("XDG_STATE_HOME", (made / "state").c_str(), 1);
    return made;
  }();
  return dir;
}

feedback::SnapshotValues limit_values() {
  feedback::SnapshotValues values;
  for (int i = 0; i < 32; ++i)
    values[fmt::format("setting-{:02}", i)] = std::string(131072, static_cast<char>('a' + i % 26));
  // 32 values of 131,072 bytes make 4 MiB. The letters run from a to z and start again at
  // setting-26.
  return values;
}

void BM_SnapshotSaveAndLoad(benchmark::State& state) {
  const fs::path path = bench_dir() / "data" / "shell-settings-snapshot.json";
  const auto values = limit_values();
  for (auto _ : state) {
    auto saved = feedback::save_settings_snapshot(path, values, feedback::settings_snapshot_generation().load());
    auto loaded = feedback::load_settings_snapshot(path);
    // Three failures: the save, the load, and a load that succeeded but found no snapshot.
    if (!saved || !loaded || !*loaded) state.SkipWithError("snapshot failed");
    benchmark::DoNotOptimize(loaded);
  }
  // Counts the values once, though they are both written and read, and leaves out keys and JSON.
  // The raw benchmark uses the same figure, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32 * 131072);
}
BENCHMARK(BM_SnapshotSaveAndLoad)->Unit(benchmark::kMillisecond);

void BM_RawWriteRenameRead(benchmark::State& state) {
  const fs::path dir = bench_dir() / "raw";
  fs::create_directories(dir);
  std::string text;
  // Joined before the loop, so the baseline pays for no serialising: 32 times (10 + 131,072) is
  // 4,194,624 bytes.
  for (const auto& [key, value] : limit_values()) text += key + value;
  for (auto _ : state) {
    const fs::path temp = dir / "raw.tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A short write is treated as a failure, since the baseline would otherwise move fewer bytes
    // than it reports.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::close(fd);
    // Replaces the file of the iteration before in one step, and leaves no raw.tmp, so each
    // iteration creates that file anew.
    fs::rename(temp, dir / "raw");
    std::ifstream in(dir / "raw", std::ios::binary);
    std::ostringstream back_read;
    back_read << in.rdbuf();
    // Moving the stream lets str() hand over its buffer instead of copying 4 MiB.
    std::string back = std::move(back_read).str();
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32 * 131072);
}
BENCHMARK(BM_RawWriteRenameRead)->Unit(benchmark::kMillisecond);

// One stand-in server and one bound crash client for the report benchmarks.
struct ReportStage {
  // Declared above `guard`, so it is destroyed after it: the crash client shuts down while its
  // server still exists.
  testing::ProductServer server;
  std::optional<crash::CrashGuard> guard;
  // This call of bench_dir sets XDG_STATE_HOME before the constructor body asks for the shell log
  // folder.
  fs::path data = bench_dir() / "app-data";
  fs::path ca_file = bench_dir() / "ca.pem";
  std::string envelope;

  ReportStage() {
    std::ofstream(ca_file) << server.http().ca().ca_pem();
    const auto folder = log::shell_log_folder();
    if (!folder) std::abort();
    // The log has to be in place before the report is built further down, or the envelope kept for
    // the raw POST would lack its 8 MiB.
    std::ofstream(*folder / "tessaran-shell.log", std::ios::binary) << std::string(8u << 20, 'L');
    // The lookup finds no value for any name, so settings on the machine do not reach the options
    // through it.
    crash::CrashOptions options =
        crash::default_crash_options([](const char*) -> std::optional<std::string> { return std::nullopt; });
    options.dsn = server.sentry_dsn();
    options.debug_images = false;
    auto started = crash::start_crash_reporting_with(std::move(options));
    if (!started) std::abort();
    guard.emplace(std::move(*started));
    auto report = feedback::build_feedback_report("benchmark");
    if (!report) std::abort();
    // Serves as the raw POST's body and as the byte count of both report benchmarks.
    envelope = report->bytes;
  }
};

ReportStage& report_stage() {
  static ReportStage stage;
  return stage;
}

void BM_ReportBuildStagePost(benchmark::State& state) {
  auto& stage = report_stage();
  for (auto _ : state) {
    auto receipt = feedback::send_log_report_now("benchmark", stage.data);
    if (!receipt) state.SkipWithError("report failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stage.envelope.size()));
}
BENCHMARK(BM_ReportBuildStagePost)->Unit(benchmark::kMillisecond);

void BM_RawCurlPost(benchmark::State& state) {
  auto& stage = report_stage();
  const std::string url = "https://sentry.tessaran.test/api/43/envelope/";
  // Connects to the server's own port on loopback, while the URL's host name still goes into the
  // TLS handshake and the certificate check.
  const std::string connect_to = fmt::format("sentry.tessaran.test:443:127.0.0.1:{}", stage.server.port());
  for (auto _ : state) {
    // A new handle in each iteration, so connecting and the TLS handshake are part of every
    // measured POST.
    CURL* curl = curl_easy_init();
    curl_slist* route = curl_slist_append(nullptr, connect_to.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, route);
    curl_easy_setopt(curl, CURLOPT_CAINFO, stage.ca_file.c_str());
    // curl keeps this pointer and does not copy the data, so the envelope must outlive the
    // transfer. The size is given explicitly because curl would otherwise stop at the first zero
    // byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, stage.envelope.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stage.envelope.size()));
    // Discards the reply, which curl would print to stdout by default. Returning less than the
    // full size would fail the transfer. The plus sign makes the lambda a plain function pointer,
    // as a variadic call needs.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    curl_slist_free_all(route);
    curl_easy_cleanup(curl);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stage.envelope.size()));
}
BENCHMARK(BM_RawCurlPost)->Unit(benchmark::kMillisecond);

}  // namespace
