// An upload through the program's own path against `curl -T` of the same file, over
// loopback TLS to the stand-in product server. The program side is the whole streamed
// decision the folder watcher's job runs (consider_local_upload: hash, ledger write-ahead,
// presign, PUT from the file on disk, verify, video upload, family lookup, filing, ledger
// and activity rows) for a new 200 MiB video; the baseline is `curl -T` of that same file
// to a presigned URL of the same server, so the server does the same work for its bytes.
// The two alternate, each pair on a fresh file (new content, so the ledger never knows it);
// every pair is printed with the decision's timeline (from the requests' arrival at the
// server), then the median and the range of the ratios (goal: at most 1.2), also without the
// time the stand-in spends copying the upload into the new creation.
// Last, the peak resident memory of a whole decision in a child process: a 200 MiB video
// uploaded and a 2 GiB video refused (the child's VmHWM).
//
//   build/bench/bench/upload_bench [pairs] [MiB]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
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
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string read_whole(const fs::path& path) {
  auto bytes = tessaran::fs::read_regular_file(tessaran::fs::real_file_system(), path);
  if (!bytes) std::abort();
  return std::move(*bytes);
}

// A file of `size` bytes whose content no earlier file had, written through to the disk
// so that no write-back runs while a side is timed.
void write_fresh_file(const fs::path& path, std::size_t size, int seed) {
  std::string block(1u << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + seed * 7919) & 0xff);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block.size(), size - done);
    std::memcpy(block.data(), &done, sizeof done);  // every MiB differs from the others
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

SyncLink bench_link(const fs::path& folder) {
  SyncLink link;
  link.folder_reference = "F1";
  link.folder_name = "Bench";
  link.project_reference = "P1";
  link.project_name = "Bench";
  link.local_path = folder.string();
  return link;
}

struct Stage {
  ProductServer product;
  fs::path dir = bench::make_temp_dir("tessaran-upload-bench");
  fs::path ca_file = dir / "ca.pem";
  fs::path folder = dir / "folder";
  LedgerSlot slot;
  Ledger* ledger = nullptr;

  Stage() {
    std::ofstream(ca_file) << product.http().ca().ca_pem();
    fs::create_directories(folder);
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Bench");
    product.add_folder("F1", "Bench", "P1");
    auto opened = open_sync_ledger(slot, [this] { return Result<fs::path>(dir / "app"); });
    if (!opened) std::abort();
    ledger = *opened;
  }
  ~Stage() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The decision's steps as the server saw them: ms from the start to each request's arrival.
// `stand_in` gets the time from the video upload request to the next request: the stand-in
// copies the whole upload into the creation there, which a service does later, apart.
std::string timeline(const Stage& s, Clock::time_point start, Clock::time_point end, double* stand_in) {
  std::string out;
  std::optional<Clock::time_point> video;
  *stand_in = 0;
  for (const auto& request : s.product.requests()) {
    if (video) {
      *stand_in = ms_between(*video, request.at);
      video.reset();
    }
    if (request.path.ends_with("/video/upload/video")) video = request.at;
    std::string_view path = request.path;
    const auto api = path.find("/app/api");
    if (api != std::string_view::npos) path.remove_prefix(api + 8);
    if (path.starts_with("/storage/uploads/")) path = "PUT (whole body in)";
    out += fmt::format("{} {:.0f}, ", path, ms_between(start, request.at));
  }
  return out + fmt::format("end {:.0f}", ms_between(start, end));
}

double run_decision(Stage& s, const std::string& name, std::string* steps, double* stand_in) {
  const SyncLink link = bench_link(s.folder);
  const std::vector<SyncLink> links{link};
  const TransferContext context{};
  s.product.http().clear_requests();
  const auto start = Clock::now();
  auto outcome = block_on_upload(consider_local_upload(context, *s.ledger, link, links, name));
  const auto end = Clock::now();
  if (!outcome) {
    std::fprintf(stderr, "decision failed: %s\n", product_api::sync_error_message(outcome.error()).c_str());
    std::abort();
  }
  if (!std::holds_alternative<Uploaded>(*outcome)) {
    std::fprintf(stderr, "the decision did not upload\n");
    std::abort();
  }
  *steps = timeline(s, start, end, stand_in);
  return ms_between(start, end);
}

double run_curl(Stage& s, const fs::path& file) {
  // A presigned slot of the server's own, taken before the clock starts.
  product_api::ApiContext api;
  auto slot = product_api::presign_upload(api, std::string("video/mp4"));
  if (!slot) std::abort();
  const std::string host(ProductServer::kApiHost);
  std::string url = slot->upload_url;
  url.replace(url.find(host) + host.size(), 0, fmt::format(":{}", s.product.port()));
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", host, s.product.port());
  const auto start = Clock::now();
  if (bench::run({"curl", "-sS", "--fail", "-o", "/dev/null", "--cacert", s.ca_file.string(), "--resolve", resolve,
                  "-H", "Content-Type: video/mp4", "-T", file.string(), url}) != 0) {
    std::abort();
  }
  const auto end = Clock::now();
  if (s.product.uploaded_bytes(slot->path)->size() != fs::file_size(file)) std::abort();
  return ms_between(start, end);
}

void measure(Stage& s, int pairs, std::size_t size) {
  fmt::print("upload of {} MiB: the whole decision (consider_local_upload) against curl -T, {} alternated pairs\n",
             size >> 20, pairs);
  std::vector<double> ratios;
  std::vector<double> apart;
  for (int pair = 0; pair < pairs; ++pair) {
    const std::string name = fmt::format("clip-{}.mp4", pair);
    const fs::path file = s.folder / name;
    write_fresh_file(file, size, pair);
    std::string steps;
    double stand_in = 0;
    double program = 0;
    double curl = 0;
    if (pair % 2 == 0) {
      program = run_decision(s, name, &steps, &stand_in);
      curl = run_curl(s, file);
    } else {
      curl = run_curl(s, file);
      program = run_decision(s, name, &steps, &stand_in);
    }
    s.product.drop_stored_bytes();
    s.product.http().clear_requests();
    fs::remove(file);
    ratios.push_back(program / curl);
    apart.push_back((program - stand_in) / curl);
    fmt::print(
        "  pair {:2}: decision {:6.0f} ms, curl -T {:6.0f} ms; ratio {:.2f}{}; without the stand-in's copy "
        "into the creation ({:.0f} ms) {:.2f}\n",
        pair + 1, program, curl, ratios.back(), pair % 2 == 0 ? "" : " (curl first)", stand_in, apart.back());
    fmt::print("           decision's timeline (ms): {}\n", steps);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const auto [apart_low, apart_high] = std::minmax_element(apart.begin(), apart.end());
  fmt::print(
      "  ratio median {:.2f}, range {:.2f}-{:.2f} over {} pairs (goal: at most 1.2); without the stand-in's "
      "copy, median {:.2f}, range {:.2f}-{:.2f}\n",
      median(ratios), *low, *high, pairs, median(apart), *apart_low, *apart_high);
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
  const SyncLink link = bench_link(root / "folder");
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

// The whole decision for one file in a child process: its peak RSS.
void peak_rss(Stage& s, bool refused) {
  const fs::path root = s.dir / (refused ? "rss-refused" : "rss-upload");
  fs::create_directories(root / "folder");
  const fs::path file = root / "folder" / "clip.mp4";
  if (refused) {
    std::ofstream(file, std::ios::binary).put('x');
    fs::resize_file(file, 2ull << 30);  // sparse: 2 GiB
  } else {
    write_fresh_file(file, 200u << 20, 1000);
  }
  if (bench::run({"/proc/self/exe", "--decision-child", std::to_string(s.product.port()), s.ca_file.string(),
                  root.string()}) != 0) {
    std::abort();
  }
  // VmHWM of the child's own image: ru_maxrss would also count the parent's pages it shared before exec.
  fmt::print("peak RSS of a whole decision, {}: {:.1f} MiB\n",
             refused ? "2 GiB video refused" : "200 MiB video uploaded",
             std::stol(read_whole(root / "hwm_kib")) / 1024.0);
  fs::remove_all(root);
  s.product.drop_stored_bytes();
  s.product.http().clear_requests();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--decision-child") == 0) {
    return decision_child(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4]);
  }
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 200;
  Stage s;
  measure(s, pairs, mib << 20);
  peak_rss(s, false);
  peak_rss(s, true);
  return 0;
}
