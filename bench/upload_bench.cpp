// Uploads over loopback TLS to the stand-in server. The PUT of the bytes as
// upload_local_file sends them (uploader_http_client, Content-Type only) against
// `curl -T` of the same file to another presigned URL, at 1 MiB and 200 MiB.
// Then the peak resident memory of a whole decision in a child process: a
// 200 MiB video uploaded, and a 2 GiB video refused (counter rss_kib, the
// child's VmHWM).
//
//   build/dev/bench/upload_bench --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/http/client.h"
#include "bench_process.h"
#include "product_api/api_client.h"
#include "product_api/uploads.h"
#include "product_server.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tessaran-upload-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

struct Stage {
  ProductServer product;
  fs::path dir = make_temp_dir();
  fs::path ca_file = dir / "ca.pem";
  fs::path small_file = dir / "small.bin";
  fs::path large_file = dir / "large.bin";

  Stage() {
    std::ofstream(ca_file) << product.http().ca().ca_pem();
    std::ofstream(small_file, std::ios::binary) << std::string(1u << 20, 's');
    std::ofstream(large_file, std::ios::binary) << std::string(200u << 20, 'l');
    // Two presigned targets that take the bytes and answer at once.
    for (const char* path : {"/bench/put-native", "/bench/put-curl"}) {
      product.http().route("PUT", path, Reply::text(200, ""));
    }
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Bench");
    product.add_folder("F1", "Bench", "P1");
  }
  ~Stage() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

const fs::path& file_of(const benchmark::State& state) {
  return state.range(0) == 0 ? stage().small_file : stage().large_file;
}

std::string read_whole(const fs::path& path) {
  auto bytes = tessaran::fs::read_regular_file(tessaran::fs::real_file_system(), path);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

void BM_UploadPut(benchmark::State& state) {
  Stage& s = stage();
  const std::string bytes = read_whole(file_of(state));
  const std::string url = fmt::format("https://{}/bench/put-native?X-Signature=bench", ProductServer::kApiHost);
  auto client = uploader_http_client();
  if (!client) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = bytes;  // the call consumes its bytes, as upload_local_file hands them over
    state.ResumeTiming();
    auto put =
        product_api::put_presigned_bytes(*client, std::move(body), url, "video/mp4", product_api::PutSnippet::First300);
    if (!put) std::abort();
    state.PauseTiming();
    s.product.http().clear_requests();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_CurlPut(benchmark::State& state) {
  Stage& s = stage();
  const std::string host(ProductServer::kApiHost);
  const std::string url = fmt::format("https://{}:{}/bench/put-curl?X-Signature=bench", host, s.product.port());
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, s.product.port());
  const std::string file = file_of(state).string();
  for (auto _ : state) {
    if (bench::run({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", s.ca_file.string(), "--resolve", resolve,
                    "-H", "Content-Type: video/mp4", "-T", file, url}) != 0) {
      std::abort();
    }
    state.PauseTiming();
    s.product.http().clear_requests();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}

// The whole decision for one file in a child process; its peak RSS from wait4.
void BM_DecisionPeakRss(benchmark::State& state) {
  Stage& s = stage();
  const bool refused = state.range(0) == 1;
  long max_kib = 0;
  for (auto _ : state) {
    const fs::path root = s.dir / fmt::format("rss{}", refused ? "refused" : "upload");
    fs::remove_all(root);
    fs::create_directories(root / "folder");
    const fs::path file = root / "folder" / "clip.mp4";
    if (refused) {
      std::ofstream(file, std::ios::binary).put('x');
      fs::resize_file(file, 2ull << 30);  // sparse: 2 GiB
    } else {
      std::ofstream(file, std::ios::binary) << std::string(200u << 20, 'v');
    }
    if (bench::run({"/proc/self/exe", "--decision-child", std::to_string(s.product.port()), s.ca_file.string(),
                    root.string()}) != 0) {
      std::abort();
    }
    // VmHWM of the child's own image: ru_maxrss would also count the parent's pages it shared before exec.
    max_kib = std::max(max_kib, std::stol(read_whole(root / "hwm_kib")));
    fs::remove_all(root);
    s.product.http().clear_requests();
  }
  state.counters["rss_kib"] = static_cast<double>(max_kib);
}

// The child: routes the product hosts to the parent's server and decides one file.
int decision_child(std::uint16_t port, const fs::path& ca_file, const fs::path& root) {
  http::TestSettings settings;
  settings.extra_ca_pem = read_whole(ca_file);
  settings.routes.push_back(http::LoopbackRoute{std::string(ProductServer::kApiHost), 443, port});
  http::set_test_settings_for_test(settings);
  product_api::set_api_base_for_test(fmt::format("https://{}/app/api", ProductServer::kApiHost));
  LedgerSlot slot;
  auto ledger = open_sync_ledger(slot, [&] { return Result<fs::path>(root / "app"); });
  if (!ledger) return 2;
  SyncLink link;
  link.folder_reference = "F1";
  link.folder_name = "Bench";
  link.project_reference = "P1";
  link.project_name = "Bench";
  link.local_path = (root / "folder").string();
  const TransferContext context{};
  const std::vector<SyncLink> links{link};
  auto outcome = block_on_upload(consider_local_upload(context, **ledger, link, links, "clip.mp4"));
  if (!outcome) {
    std::fprintf(stderr, "decision failed: %s\n", product_api::sync_error_message(outcome.error()).c_str());
    return 3;
  }
  if (!std::holds_alternative<Uploaded>(*outcome) && !std::holds_alternative<Refused>(*outcome)) return 4;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) std::ofstream(root / "hwm_kib") << std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

BENCHMARK(BM_UploadPut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecisionPeakRss)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--decision-child") == 0) {
    return decision_child(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
