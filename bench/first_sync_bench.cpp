// A first sync of N small files (default 200 of 16 KiB) from the loopback stand-in of the
// product (the world's model server): each file through download_creation, at most four
// at a time as the engine runs them, its download registration included; against
// `curl --parallel --parallel-max 4` making the very requests the sync made (taken from
// the server's record of a first run), on fresh output each time. The two sides alternate
// run by run, so load on the machine hits both alike; the medians and their ratio are
// printed (goal: at most 1.2).
//
// Then where one file's time goes, each step alone over the same files, one at a time:
// the media request, the naming request, the download with its SHA-256 (on a client kept
// across files and on a fresh client per file: connection reuse and TLS handshakes), the
// ledger's writes and the registration.
//
//   build/bench/bench/first_sync_bench [files] [runs]

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/url/url.h"
#include "bench_process.h"
#include "product_api/api_client.h"
#include "product_api/api_records.h"
#include "product_server.h"
#include "sync/sync.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;
using tessaran::testing::ProductServer;
using tessaran::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

stdfs::path make_temp_dir() { return tessaran::bench::make_temp_dir("tessaran-first-sync-bench"); }

using tessaran::bench::run;

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Stage {
  ProductServer product;
  stdfs::path dir = make_temp_dir();
  stdfs::path ca_file = dir / "ca.pem";
  std::vector<product_api::FileItem> items;
  int round = 0;

  explicit Stage(int files) {
    std::ofstream(ca_file) << product.http().ca().ca_pem();
    product_api::set_api_base_for_test(product.api_base());
    set_video_cdn_host_for_test(std::string(ProductServer::kMediaHost));
    product.add_project("P1", "Bench");
    product.add_folder("F1", "Bench", "P1");
    for (int i = 0; i < files; ++i) {
      product.add_file("F1", {.name = fmt::format("Picture {:04}", i),
                              .content = fmt::format("{:04}", i) + std::string(16 * 1024 - 4, 'p')});
    }
    auto page =
        product_api::read_files_page(nlohmann::json{{"data", nlohmann::json(product.folder_files("F1"))}}.dump());
    if (!page) std::abort();
    items = std::move(page->data);
  }
  ~Stage() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // A fresh ledger and folder: a first sync each time.
  struct Fresh {
    LedgerSlot slot;
    Ledger* ledger = nullptr;
    SyncLink link;
  };
  std::unique_ptr<Fresh> fresh() {
    auto out = std::make_unique<Fresh>();
    const stdfs::path root = dir / fmt::format("run{}", round++);
    stdfs::create_directories(root / "folder");
    auto opened = open_sync_ledger(out->slot, [root] { return Result<stdfs::path>(root / "app"); });
    if (!opened) std::abort();
    out->ledger = *opened;
    out->link.folder_reference = "F1";
    out->link.project_reference = "P1";
    out->link.local_path = (root / "folder").string();
    return out;
  }
};

// Every file through download_creation, four at a time, and the folder sync that ends the
// batch; done when every registration arrived.
double sync_side(Stage& s) {
  auto fresh = s.fresh();
  const std::size_t registered = s.product.download_registrations().size();
  TransferContext context;
  NamingConventionCache names;
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < s.items.size(); i = next++) {
          auto outcome = download_creation(context, *fresh->ledger, fresh->link, s.items[i], names,
                                           static_cast<std::uint32_t>(i + 1));
          if (!outcome || !std::holds_alternative<Downloaded>(*outcome)) std::abort();
        }
      });
    }
  }
  // As the pass ends a unit: the placed names synced into the folder, once for the batch.
  if (!flush_placed_names()) std::abort();
  while (s.product.download_registrations().size() < registered + s.items.size()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ms_since(start);
}

// The requests of one first sync, as the server saw them, as a curl config: one transfer each.
stdfs::path curl_config_of(Stage& s, const std::vector<RecordedRequest>& requests, const stdfs::path& out_dir) {
  const stdfs::path config = s.dir / "curl.conf";
  std::ofstream text(config);
  const std::string port = std::to_string(s.product.port());
  int n = 0;
  for (const RecordedRequest& request : requests) {
    const std::string host = request.header("Host").value_or("");
    const std::string bare = host.substr(0, host.find(':'));
    if (n > 0) text << "next\n";
    text << "url = " << quoted(fmt::format("https://{}:{}{}", bare, port, request.target)) << "\n";
    text << "resolve = " << quoted(fmt::format("{}:{}:127.0.0.1", bare, port)) << "\n";
    text << "cacert = " << quoted(s.ca_file.string()) << "\n";
    text << "silent\nshow-error\nfail\n";
    text << "output = " << quoted((out_dir / fmt::format("{}", n++)).string()) << "\n";
    if (request.method != "GET") text << "request = " << request.method << "\n";
    if (!request.body.empty()) {
      text << "data-binary = " << quoted(request.body) << "\n";
      text << "header = " << quoted("Content-Type: application/json") << "\n";
    }
  }
  return config;
}

double curl_side(const stdfs::path& config, const stdfs::path& out_dir) {
  std::error_code ec;
  stdfs::remove_all(out_dir, ec);
  stdfs::create_directories(out_dir);
  const auto start = Clock::now();
  if (run({"curl", "--no-progress-meter", "--parallel", "--parallel-max", "4", "--config", config.string()}) != 0)
    std::abort();
  return ms_since(start);
}

// One step over every file, one at a time; milliseconds per file.
double per_file(Stage& s, const std::function<void(const product_api::FileItem&, std::size_t)>& step) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < s.items.size(); ++i) step(s.items[i], i);
  return ms_since(start) / static_cast<double>(s.items.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  Stage s(files);

  // A first run, whose requests curl then makes.
  const std::size_t before = s.product.requests().size();
  (void)sync_side(s);
  std::vector<RecordedRequest> requests = s.product.requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  const stdfs::path out_dir = s.dir / "curl-out";
  const stdfs::path config = curl_config_of(s, requests, out_dir);
  std::set<std::string> kinds;
  for (const auto& request : requests) {
    std::string path = request.path;
    for (char& c : path) {
      if (c >= '0' && c <= '9') c = '#';
    }
    kinds.insert(request.method + " " + path);
  }
  fmt::print("{} files, {} requests ({:.2f} a file):\n", files, requests.size(),
             static_cast<double>(requests.size()) / files);
  for (const auto& kind : kinds) fmt::print("  {}\n", kind);

  std::vector<double> sync_ms;
  std::vector<double> curl_ms;
  for (int r = 0; r < runs; ++r) {
    sync_ms.push_back(sync_side(s));
    curl_ms.push_back(curl_side(config, out_dir));
  }
  const double sync_median = median(sync_ms);
  const double curl_median = median(curl_ms);
  fmt::print(
      "first sync: {:.1f} ms ({:.0f} files/s); curl --parallel-max 4: {:.1f} ms ({:.0f} files/s); "
      "ratio {:.2f} (median of {} alternated runs)\n",
      sync_median, files * 1000.0 / sync_median, curl_median, files * 1000.0 / curl_median, sync_median / curl_median,
      runs);

  // Where one file's time goes, each step alone.
  TransferContext context;
  auto kept = build_download_client(context);
  if (!kept) std::abort();
  std::vector<std::string> media_urls(s.items.size());
  const double media = per_file(s, [&](const product_api::FileItem& item, std::size_t i) {
    auto answer = creation_media_info(context, *item.creation->identifier);
    if (!answer || !std::holds_alternative<MediaInfo>(*answer)) std::abort();
    auto url = Url::parse(std::get<MediaInfo>(*answer).url);
    if (!url) std::abort();
    media_urls[i] = url->href();
  });
  const double naming = per_file(s, [&](const product_api::FileItem&, std::size_t) {
    NamingConventionCache names;
    if (!naming_convention_for(context, names, "P1")) std::abort();
  });
  const stdfs::path parts = s.dir / "parts";
  stdfs::create_directories(parts);
  const auto download_with = [&](const std::function<http::Client()>& client) {
    return per_file(s, [&](const product_api::FileItem&, std::size_t i) {
      const stdfs::path partial = parts / fmt::format("{}.part", i);
      Transfer transfer = fetch_into_partial(client(), media_urls[i], partial, kDefaultMaxFileBytes);
      if (transfer.ended) {
        const auto& ended = *transfer.ended;
        fmt::print(stderr, "download of {} ended: {}\n", media_urls[i],
                   ended ? std::string("a skip") : product_api::sync_error_message(ended.error()));
        std::abort();
      }
      stdfs::remove(partial);
    });
  };
  const double download_kept = download_with([&] { return *kept; });
  const double download_fresh = download_with([&] {
    http::ClientConfig fresh;
    fresh.https_only = true;
    auto client = http::Client::build(std::move(fresh));
    if (!client) std::abort();
    return *client;
  });
  auto fresh = s.fresh();
  const double ledger = per_file(s, [&](const product_api::FileItem& item, std::size_t i) {
    const std::string& sqid = *item.creation->identifier;
    if (!mark_down_entry_in_progress(*fresh->ledger, "F1", sqid, item.reference)) std::abort();
    if (!upsert_downloaded_entry(*fresh->ledger, "F1", sqid, *item.reference, fmt::format("{}.png", i), 16384, 0,
                                 std::string(64, 'a'))) {
      std::abort();
    }
    if (!insert_activity(*fresh->ledger, new_activity_record("F1", activity_kind::kDownloaded, fmt::format("{}.png", i),
                                                             std::nullopt))) {
      std::abort();
    }
  });
  const double registration = per_file(s, [&](const product_api::FileItem& item, std::size_t) {
    register_creation_download(context, *json_value_as_i64(*item.creation->id), "png", *item.creation->tool,
                               *item.creation->identifier);
  });
  fmt::print(
      "one file, one at a time: media request {:.2f} ms, naming request {:.2f} ms (once a project), download with "
      "SHA-256 {:.2f} ms on a kept client / {:.2f} ms on a fresh one (a TLS handshake), ledger writes {:.2f} ms, "
      "registration {:.2f} ms\n",
      media, naming, download_kept, download_fresh, ledger, registration);
  return 0;
}
