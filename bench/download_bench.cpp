// Downloads over loopback TLS from the stand-in server. The transfer step (GET,
// streamed with SHA-256 into an exclusive partial file, flushed, placed without
// replacing) against `curl -o` plus `sync` of the same file, at 1 MiB and
// 256 MiB; and the whole download_creation of a 1 MiB file, alone and four in
// flight (ledger checks, media request, naming, transfer, records).

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/path_safety.h"
#include "bench_process.h"
#include "product_api/api_client.h"
#include "product_api/api_records.h"
#include "product_server.h"
#include "sync/local/link_folder.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;
using tessaran::testing::ProductServer;
using tessaran::testing::Reply;

// Three benchmarks share one Stage, which holds the server, the ledger and a temporary folder, and
// each iteration writes into a new subfolder. The transfer step and curl fetch the same blob,
// chosen by the benchmark's argument, and both leave the deletion of their output untimed. The
// whole-download benchmark adds files to the product model instead and hands their records to
// download_creation on parallel threads. A failed step aborts the program, so no time is reported
// for work that was not done.
fs::path make_temp_dir() { return tessaran::bench::make_temp_dir("tessaran-download-bench"); }

// One server for the whole program: two blobs on the media host, plus the product model.
struct Stage {
  ProductServer product;
  fs::path dir = make_temp_dir();
  // Built from `dir`, so it must stay declared below it: members are initialised in the order of
  // declaration.
  fs::path ca_file = dir / "ca.pem";
  std::shared_ptr<const std::string> small = std::make_shared<std::string>(1 << 20, 's');
  std::shared_ptr<const std::string> large = std::make_shared<std::string>(256u << 20, 'l');
  LedgerSlot slot;
  Ledger* ledger = nullptr;
  std::atomic<int> counter{0};

  Stage() {
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before curl reads it.
    std::ofstream(ca_file) << product.http().ca().ca_pem();
    const auto serve = [](std::shared_ptr<const std::string> blob) {
      // The handler holds a shared pointer, so capturing it copies no blob, and the blob lives as
      // long as its route.
      return [blob](const tessaran::testing::RecordedRequest&) {
        Reply reply = Reply::text(200, *blob);
        reply.content_type = "application/octet-stream";
        return reply;
      };
    };
    product.http().route("GET", "/blob/small", serve(small));
    product.http().route("GET", "/blob/large", serve(large));
    product_api::set_api_base_for_test(product.api_base());
    set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
    product.add_project("P1", "Bench");
    product.add_folder("F1", "Bench", "P1");
    auto opened = open_sync_ledger(slot, [this] { return Result<fs::path>(dir / "app"); });
    if (!opened) std::abort();
    ledger = *opened;
  }
  ~Stage() {
    // With an error code the removal does not throw on a file system error; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path fresh_folder() {
    // The counter never repeats a name (out0, out1, ...), so no run meets files of an earlier one.
    // BM_DownloadCreation leaves its folders in place until ~Stage removes them all.
    const fs::path folder = dir / fmt::format("out{}", counter++);
    fs::create_directories(folder);
    return folder;
  }
};

Stage& stage() {
  // Built on the first call, which each benchmark makes ahead of its timed loop, and kept until
  // the program exits.
  static Stage instance;
  return instance;
}

// Must agree with the blobs in Stage: argument 0 is 1,048,576 bytes, any other 268,435,456.
std::size_t blob_size(const benchmark::State& state) { return state.range(0) == 0 ? (1u << 20) : (256u << 20); }
std::string blob_path(const benchmark::State& state) { return state.range(0) == 0 ? "/blob/small" : "/blob/large"; }

void BM_TransferStep(benchmark::State& state) {
  Stage& s = stage();
  // Built once, outside the timed loop, whereas the curl side starts a new process, and so a new
  // connection, in each iteration.
  auto client = build_download_client(TransferContext{});
  if (!client) std::abort();
  const std::string url = fmt::format("https://{}{}", ProductServer::kMediaHost, blob_path(state));
  for (auto _ : state) {
    const fs::path folder = s.fresh_folder();
    const fs::path partial = folder / "blob.bin.id.part";
    // As the downloader writes: beneath a handle of the link's folder.
    auto below = LinkFolder::open(folder);
    if (!below) std::abort();
    Transfer transfer = fetch_into_partial(*client, url, *below, partial, kDefaultMaxFileBytes);
    // A transfer that ended early or came up short must not count as a fast one.
    if (transfer.ended || transfer.received != blob_size(state)) std::abort();
    if (rename_no_replace(partial, folder / "blob.bin")) std::abort();
    // Deleting up to 256 MiB is left out of the time, but has to happen in each iteration to keep
    // the disk from filling.
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_size(state)));
}

using tessaran::bench::run;

void BM_CurlAndSync(benchmark::State& state) {
  Stage& s = stage();
  const std::string host = std::string(ProductServer::kMediaHost);
  const std::string url = fmt::format("https://{}:{}{}", host, s.product.port(), blob_path(state));
  // Sends the host name to loopback while curl still checks the certificate against that name.
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, s.product.port());
  for (auto _ : state) {
    const fs::path folder = s.fresh_folder();
    const std::string out = (folder / "blob.bin").string();
    // --fail makes an HTTP error a non-zero exit; without it curl would save the error page and
    // report success.
    if (run({"curl", "-sS", "--fail", "--cacert", s.ca_file.string(), "--resolve", resolve, "-o", out, url}) != 0) {
      std::abort();
    }
    if (run({"sync", out}) != 0) std::abort();
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob_size(state)));
}

// Whole downloads of fresh 1 MiB creations, `state.range(0)` at a time.
void BM_DownloadCreation(benchmark::State& state) {
  Stage& s = stage();
  const int in_flight = static_cast<int>(state.range(0));
  TransferContext context;
  NamingConventionCache names;
  std::uint32_t sequence = 0;
  std::int64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SyncLink link;
    link.folder_reference = "F1";
    link.project_reference = "P1";
    link.local_path = s.fresh_folder().string();
    std::vector<product_api::FileItem> items;
    for (int i = 0; i < in_flight; ++i) {
      const std::string id = s.product.add_file("F1", {.name = "wave", .content = *s.small});
      // Files of earlier iterations stay in F1, so the new one is found by its identifier: with
      // four in flight, the third iteration starts with 8 files already listed.
      for (const auto& file : s.product.folder_files("F1")) {
        if (file["creation"]["identifier"] != id) continue;
        // Wraps the one record as a page, so that the program's own reader turns it into a
        // FileItem.
        auto page = product_api::read_files_page(nlohmann::json{{"data", nlohmann::json::array({file})}}.dump());
        if (!page) std::abort();
        items.push_back(page->data.at(0));
      }
    }
    state.ResumeTiming();
    std::vector<std::jthread> threads;
    for (int i = 0; i < in_flight; ++i) {
      // `seq` is set here, on the starting thread, so the counter needs no lock: 1 to 4 in the
      // first iteration of four, 5 to 8 in the next. `i` is copied because the loop goes on
      // changing it.
      threads.emplace_back([&, i, seq = ++sequence] {
        auto outcome = download_creation(context, *s.ledger, link, items[static_cast<std::size_t>(i)], names, seq);
        if (!outcome || !std::holds_alternative<Downloaded>(*outcome)) std::abort();
      });
    }
    // Destroying a jthread joins it. This ends the timed work, and it must come before `link` and
    // `items`, which the threads use by reference, go out of scope.
    threads.clear();
    files += in_flight;
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(files * (1 << 20));
}

}  // namespace

// Real time is needed because much of the work runs in child processes or other threads, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_TransferStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlAndSync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadCreation)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
