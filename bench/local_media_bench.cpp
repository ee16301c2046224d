// Local media under load. 32 concurrent `bytes=0-` requests for a 500 MiB sparse video
// through the tessaran-local handler (its bounded pool) and through the loopback video
// server: peak resident memory growth and live threads stay bounded (counters rss_mib,
// threads). 1 MiB ranges at random offsets through the scheme core against pread of the
// same ranges (the ratio is the counter). read_local_image of a 25 MiB picture: the time
// it holds the calling (main) thread.
//
//   build/<preset>/bench/local_media_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/app.h"
#include "local_media/local_images.h"
#include "local_media/local_scheme.h"
#include "local_media/loopback_media.h"
#include "onboarding/onboarding_state.h"
#include "platform/headless/headless_platform.h"
#include "video/frame_folders.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using namespace tessaran::local_media;

// Serves one temporary sparse video and one fully written picture from a headless app and times
// several ways of reading them. The benchmarks share a single Stage, built on first use, whose
// URLs, image id and file path feed every request. The two concurrent benchmarks take a resident
// size before their loop and sample the thread count during it, while the two random-range ones
// draw the same offsets, so their times can be divided. Files and app live until the process
// exits.
constexpr std::uint64_t kVideoBytes = 500ULL * 1024 * 1024;

// The name must include its colon: std::stol skips the blanks after it and stops at the unit, so
// "VmRSS:   2048 kB" gives 2048. Memory fields are therefore in kB. A field that isn't found gives
// 0.
long status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  }
  return 0;
}

struct Stage {
  fs::path dir;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
  std::string video_url, image_url, image_id;
  fs::path video_path;

  Stage() {
    // mkdtemp replaces the six X's in place, so the string must be writable and afterwards holds
    // the real path.
    std::string pattern = (fs::temp_directory_path() / "tessaran-local-media-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    framework::AppBuilder builder;
    builder.identifier("com.example.local-media-bench")
        .local_scheme("tessaran-app")
        .emplace_state<LocalImageOpenState>()
        .emplace_state<video::FrameSessionState>()
        .emplace_state<onboarding::OnboardingHeroesState>()
        .register_uri_scheme("tessaran-local", local_scheme_handler(), {.secure = true, .cors_enabled = true});
    app.emplace(*std::move(builder).build(desktop));
    platform::WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/";
    (void)app->create_window(spec);

    video_path = dir / "big.mp4";
    {
      // The explicit length 12 keeps the leading NULs, where a plain C string would end at once.
      // The literal is split because the f of ftyp is a hex digit and would be read as part of
      // \x18.
      std::string head(
          "\0\0\0\x18"
          "ftypisom",
          12);
      // 0x18 is 24, so the padded head is as long as its own size field says.
      head.resize(24, '\0');
      std::ofstream(video_path, std::ios::binary) << head;
    }
    // Growing the file this way leaves a hole after the 24 bytes: the length is 500 MiB, the rest
    // reads as zeros and takes almost no disk space.
    if (::truncate(video_path.c_str(), static_cast<off_t>(kVideoBytes)) != 0) std::abort();
    (void)open_local_media(*app, video_path);
    auto image = dir / "big.png";
    {
      std::string bytes("\x89PNG\r\n\x1a\n", 8);
      // 26,214,400 is 25 * 1024 * 1024, signature included. Only the signature is PNG; the rest is
      // filler.
      bytes.resize(26'214'400, 'p');
      std::ofstream(image, std::ios::binary) << bytes;
    }
    (void)open_local_media(*app, image);
    // The indexes below rely on the order of the two open_local_media calls: the video first, then
    // the picture.
    auto opens = take_pending_local_image_opens(*app, app->state<LocalImageOpenState>());
    video_url = opens[0]["imageUrl"];
    image_url = opens[1]["imageUrl"];
    image_id = opens[1]["id"];
  }
  // The app goes before the folder whose files it serves. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Stage() {
    app.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

void BM_SchemeConcurrentOpenRanges(benchmark::State& state) {
  auto& s = stage();
  const long rss_before = status_field("VmRSS:");
  long peak_threads = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<platform::headless::PendingScheme>> answers;
    for (int i = 0; i < 32; ++i) {
      answers.push_back(s.desktop.request_scheme("main", s.video_url, "GET", {{"Range", "bytes=0-"}}));
    }
    (void)s.desktop.wait_until([&] {
      // Sampled at each check of the wait, so the peak covers the time when answers are still
      // pending.
      peak_threads = std::max(peak_threads, status_field("Threads:"));
      return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->ready(); });
    });
  }
  // VmHWM is the peak since the process started, not since the loop began; kB / 1024 gives MiB.
  state.counters["rss_mib"] = static_cast<double>(status_field("VmHWM:") - rss_before) / 1024.0;
  state.counters["threads"] = static_cast<double>(peak_threads);
}
BENCHMARK(BM_SchemeConcurrentOpenRanges)->Unit(benchmark::kMillisecond)->Iterations(3);

// Counts the bytes received, headers included, and drops them, so a client holds no more than its
// 64 KiB buffer. Reading ends when the server closes the connection or recv fails; a failed
// connect gives "0".
std::string loopback_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nRange: bytes=0-\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::to_string(total);
}

void BM_LoopbackConcurrentOpenRanges(benchmark::State& state) {
  auto& s = stage();
  LoopbackMediaServer server;
  auto base = server.start(s.app->state<LocalImageOpenState>());
  if (!base) return state.SkipWithError(base.error().c_str());
  const auto port = static_cast<std::uint16_t>(std::stoi(base->substr(17)));
  const std::string path =
      base->substr(base->find('/', 17)) + s.video_url.substr(std::string("tessaran-local://localhost/").size());
  const long rss_before = status_field("VmRSS:");
  long peak_threads = 0;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) clients.emplace_back([&] { benchmark::DoNotOptimize(loopback_get(port, path)); });
    // The clients are threads of this same process, so the count includes those still running.
    peak_threads = std::max(peak_threads, status_field("Threads:"));
    for (auto& client : clients) client.join();
  }
  state.counters["rss_mib"] = static_cast<double>(status_field("VmHWM:") - rss_before) / 1024.0;
  state.counters["threads_with_clients"] = static_cast<double>(peak_threads);
}
// The main thread mostly waits in join, so its CPU time would say little; wall time is reported.
BENCHMARK(BM_LoopbackConcurrentOpenRanges)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SchemeRandomMebibyteRanges(benchmark::State& state) {
  auto& s = stage();
  // The same seed as in BM_PreadRandomMebibyteRanges gives both the same sequence of offsets.
  std::mt19937_64 random(7);
  LocalStates states{&s.app->state<LocalImageOpenState>(), nullptr, nullptr};
  for (auto _ : state) {
    // The largest start is 1 MiB + 1 byte below the end, so a range is never cut short. HTTP
    // ranges include their last byte, hence the - 1 below.
    const auto start = random() % (kVideoBytes - (1 << 20));
    auto response = serve_local_protocol(
        states, {"main", "GET", s.video_url, {{"Range", fmt::format("bytes={}-{}", start, start + (1 << 20) - 1)}}});
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_SchemeRandomMebibyteRanges)->Unit(benchmark::kMicrosecond);

void BM_PreadRandomMebibyteRanges(benchmark::State& state) {
  auto& s = stage();
  std::mt19937_64 random(7);
  const int fd = ::open(s.video_path.c_str(), O_RDONLY | O_CLOEXEC);
  // Allocated once outside the loop, so only the pread and the drawing of the offset are timed.
  std::string buffer(1 << 20, '\0');
  for (auto _ : state) {
    const auto start = random() % (kVideoBytes - (1 << 20));
    benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(start)));
  }
  ::close(fd);
}
BENCHMARK(BM_PreadRandomMebibyteRanges)->Unit(benchmark::kMicrosecond);

void BM_ReadLocalImage25MiB(benchmark::State& state) {
  auto& s = stage();
  for (auto _ : state) {
    // The same id is read in each iteration, so this relies on a read leaving the image
    // registered.
    auto url = read_local_image(s.app->state<LocalImageOpenState>(), s.image_id);
    benchmark::DoNotOptimize(url->size());
  }
}
BENCHMARK(BM_ReadLocalImage25MiB)->Unit(benchmark::kMillisecond);

}  // namespace
