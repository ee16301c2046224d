// The first sync of a project through the engine, against the stand-in world (tools/world,
// in this process): the project linked as the Sync pane links it (the engine built, started
// and ticking as setup does it, the link saved and activated as `sync_add_link` does it, the
// start hold already over) until the last file is on disk and the world has its download
// registration; against `curl --parallel --parallel-max 4` making the requests that first sync
// made, as the world saw them (project details, folder tree, naming convention, listing pages,
// each file's media info, bytes and registration), with the same session cookie, into fresh
// files. The two sides alternate, so load on the machine hits both alike; every pair is
// printed, then the range and the median of the ratios (goal: at most 1.2).
//
// Two projects, each in four folders two deep as the chaos journey builds it: "chaos", 2,000
// files of which five are large (some 700 MB in all), and "small", 10,000 files of 16 KiB.
//
// Then the timeline of one engine run as the world saw it: for each file the arrival of its
// media-info request, of its bytes request and of its registration; how many files were in
// flight on average (the engine keeps at most four); the time between a listing page and the
// first file it starts, and between a page's last file and the next page; and the world's own
// time for each kind of answer, measured apart by curl one request at a time.
//
//   build/bench/bench/first_sync_bench [pairs] [chaos|small|both]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http/client.h"
#include "base/runtime.h"
#include "bench_process.h"
#include "product_api/api_client.h"
#include "sync/commands/link_ops.h"
#include "sync/sync.h"
#include "world.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using namespace tessaran::sync;
using tessaran::testing::RecordedRequest;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}
double ms_since(Clock::time_point start) { return ms_between(start, Clock::now()); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Bytes no two files share, and that nothing on the way can shrink.
std::string file_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

struct ProjectShape {
  std::string name;       // "chaos" or "small"
  std::string reference;  // the project's
  std::string title;      // its name, the link folder's name
  std::size_t files = 0;
  std::size_t size = 0;        // of an ordinary file
  std::size_t large = 0;       // how many are large
  std::size_t large_size = 0;  // of a large one
};

const std::vector<std::pair<std::string, std::string>> kFolders = {
    {"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}, {"d", "Delta"}};

struct Stage {
  stdfs::path dir = tessaran::bench::make_temp_dir("tessaran-first-sync-bench");
  std::unique_ptr<world::World> world;
  std::string cookie;
  int round = 0;

  Stage() {
    world::WorldOptions options;
    options.dir = dir / "world";
    options.seed = false;
    world = std::make_unique<world::World>(std::move(options));
    http::set_test_settings_for_test(world->client_settings());
    product_api::set_api_base_for_test(fmt::format("https://{}/app/api", world::kWebHost));
    set_video_cdn_host_for_test(std::string(world::kMediaHost));
    cookie = sign_in();
  }
  ~Stage() {
    world.reset();
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  // The world's sign-in, as the sign-in command completes it: a code, then the cookies.
  std::string sign_in() {
    http::ClientConfig config;
    config.https_only = true;
    auto client = http::Client::build(std::move(config));
    if (!client) std::abort();
    auto authorize = client->send(
        {.method = "GET",
         .url = fmt::format("https://{}/log-in/authorize?redirect_uri=http://127.0.0.1:9/oauth/callback&state=s",
                            world::kWebHost)});
    if (!authorize || authorize->status != 302) std::abort();
    const std::string location = authorize->headers.get("Location").value_or("");
    const std::string code = location.substr(location.find("code=") + 5, 32);
    auto login = client->send(
        {.method = "GET",
         .url = fmt::format("https://{}/oauth-login?code={}", world::kWebHost, code.substr(0, code.find('&')))});
    if (!login) std::abort();
    std::string out;
    for (const auto& [name, value] : login->headers) {
      if (name != "Set-Cookie" && name != "set-cookie") continue;
      if (!out.empty()) out += "; ";
      out += value.substr(0, value.find(';'));
    }
    if (out.find("QX_REFRESH=") == std::string::npos) std::abort();
    return out;
  }

  void add_project(const ProjectShape& shape) {
    auto& product = world->product();
    product.add_project(shape.reference, shape.title);
    const std::string a = shape.reference + "-a";
    const std::string b = shape.reference + "-b";
    const std::string c = shape.reference + "-c";
    const std::string d = shape.reference + "-d";
    product.add_folder(a, "Alpha", shape.reference);
    product.add_folder(b, "Beta", a);
    product.add_folder(c, "Gamma", shape.reference);
    product.add_folder(d, "Delta", c);
    const std::vector<std::string> folders = {a, b, c, d};
    for (std::size_t i = 0; i < shape.files; ++i) {
      // The large ones spread over the run, as a project's videos are.
      const bool large = shape.large > 0 && i % (shape.files / shape.large) == shape.files / shape.large / 2;
      testing::ProductServer::FileSeed seed;
      seed.name = fmt::format("{} {:05}", kFolders[i % 4].second, i);
      seed.created_at = fmt::format("2026-02-01T{:02}:{:02}:{:02}.000000Z", i / 3600 % 24, i / 60 % 60, i % 60);
      if (large) {
        seed.tool = "video-generator";
        seed.tool_file_type = "video";
        seed.extension = "mp4";
      }
      seed.content = file_bytes(large ? shape.large_size : shape.size, i * 7919 + shape.files);
      product.add_file(folders[i % 4], std::move(seed));
    }
  }
};

// What one engine run saw.
struct EngineRun {
  double ms = 0;
  Clock::time_point start;
  std::size_t on_disk = 0;
};

std::size_t files_below(const stdfs::path& root) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type;
    if (it->is_regular_file(type) && it->path().extension() != ".part") ++count;
  }
  return count;
}

// The engine as setup builds it; the project linked as the Sync pane links it; done when the
// world has every file's registration (each comes after its file is in place), and every file
// is then on disk.
EngineRun engine_side(Stage& s, const ProjectShape& shape) {
  const stdfs::path root = s.dir / fmt::format("run{}", s.round++);
  stdfs::create_directories(root / "home");
  const std::size_t registered = s.world->product().download_registration_count();

  SyncEngineServices services;
  services.app_data_dir = [root] { return Result<stdfs::path>(root / "app"); };
  services.transfer.api.cookie_header = [cookie = s.cookie](const Url&) -> Result<std::string> { return cookie; };
  services.transfer.api.user_agent = [] { return std::string("Mozilla/5.0 (X11; Linux x86_64) Tessaran bench"); };
  services.transfer.user_agent = [](bool) { return std::string("Mozilla/5.0 (X11; Linux x86_64) Tessaran bench"); };
  // Events reach the windows as parsed JSON, as the program's emit takes them.
  auto events = std::make_shared<std::atomic<std::size_t>>(0);
  services.emit_event = [events](std::string_view, const std::string& payload) {
    auto parsed = json::parse(payload, nullptr, false);
    if (!parsed.is_discarded()) ++*events;
  };
  auto engine = std::make_unique<SyncEngine>(std::move(services));
  use_engine_reconciliation(*engine);
  run_engine_startup(*engine, LoadedSyncLinks{}, StartupPush::AfterCount);
  spawn_sync_engine_run(*engine, std::nullopt);
  // A person adds the folder once the start hold is over.
  sync_start_hold_until().store(0);

  SyncLink link;
  link.folder_reference = shape.reference;
  link.folder_name = shape.title;
  link.project_reference = shape.reference;
  link.project_name = shape.title;
  link.local_path = (root / "home" / shape.title).string();
  link.created_at = tessaran::unix_now_secs();
  link.recursive = true;

  EngineRun run;
  run.start = Clock::now();
  {
    auto held = engine->links.lock();
    if (!held) std::abort();
    (*held)->push_back(link);
    if (!save_sync_links(*engine, **held)) std::abort();
  }
  stdfs::create_directories(link.local_path);
  update_link_runtime(*engine, link.folder_reference, LinkHealth::syncing());
  emit_sync_state_changed(*engine);
  auto activation = runtime::global().spawn_blocking([engine = engine.get(), link] { activate_link(*engine, link); });
  while (s.world->product().download_registration_count() < registered + shape.files) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  run.ms = ms_since(run.start);
  run.on_disk = files_below(link.local_path);
  (void)activation.wait();
  engine.reset();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  if (run.on_disk != shape.files) {
    fmt::print(stderr, "the engine placed {} of {} files\n", run.on_disk, shape.files);
    std::abort();
  }
  return run;
}

bool is_world_control(const RecordedRequest& request) { return request.path.starts_with("/__world/"); }

// The requests of one first sync, as the world saw them, as a curl config: one transfer each.
stdfs::path curl_config_of(Stage& s, const std::vector<RecordedRequest>& requests, const stdfs::path& out_dir,
                           const std::string& name) {
  const stdfs::path config = s.dir / (name + ".curl");
  std::ofstream text(config);
  const std::string port = std::to_string(s.world->info().port);
  int n = 0;
  for (const RecordedRequest& request : requests) {
    const std::string host = request.header("Host").value_or("");
    const std::string bare = host.substr(0, host.find(':'));
    if (n > 0) text << "next\n";
    text << "url = " << quoted(fmt::format("https://{}:{}{}", bare, port, request.target)) << "\n";
    text << "resolve = " << quoted(fmt::format("{}:{}:127.0.0.1", bare, port)) << "\n";
    text << "cacert = " << quoted(s.world->info().ca_file.string()) << "\n";
    text << "silent\nshow-error\nfail\n";
    text << "output = " << quoted((out_dir / fmt::format("{}", n++)).string()) << "\n";
    if (auto cookie = request.header("Cookie")) text << "header = " << quoted("Cookie: " + *cookie) << "\n";
    if (request.method != "GET") text << "request = " << request.method << "\n";
    if (!request.body.empty()) {
      text << "data-binary = " << quoted(request.body) << "\n";
      text << "header = " << quoted("Content-Type: application/json") << "\n";
    }
  }
  return config;
}

double curl_side(const stdfs::path& config, const stdfs::path& out_dir, int parallel) {
  std::error_code ec;
  stdfs::remove_all(out_dir, ec);
  stdfs::create_directories(out_dir);
  const auto start = Clock::now();
  std::vector<std::string> command = {"curl", "--no-progress-meter", "--config", config.string()};
  if (parallel > 1) {
    command.insert(command.begin() + 1, {"--parallel", "--parallel-max", std::to_string(parallel)});
  }
  if (tessaran::bench::run(command) != 0) std::abort();
  return ms_since(start);
}

std::string kind_of(const RecordedRequest& request) {
  const std::string& path = request.path;
  if (path.starts_with("/media/")) return "bytes";
  if (path.ends_with("/media")) return "media info";
  if (path == "/app/api/creations/download") return "registration";
  if (path.ends_with("/files")) return "listing page";
  return "other API";
}

// The file a request is about: its creation identifier.
std::string file_of(const RecordedRequest& request) {
  const std::string kind = kind_of(request);
  if (kind == "bytes") {
    const std::string name = request.path.substr(7);
    return name.substr(0, name.find('.'));
  }
  if (kind == "media info") {
    const std::string rest = request.path.substr(std::string("/app/api/creations/").size());
    return rest.substr(0, rest.find('/'));
  }
  if (kind == "registration") {
    auto body = json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("creations") && !body["creations"].empty()) {
      return fmt::format("cr{}x", body["creations"][0].get<std::int64_t>());
    }
  }
  return {};
}

void print_timeline(const std::vector<RecordedRequest>& requests, Clock::time_point start, double wall_ms) {
  struct FileTimes {
    std::optional<Clock::time_point> info, bytes, registration;
  };
  std::map<std::string, FileTimes> files;
  std::vector<Clock::time_point> pages;
  std::map<std::string, std::size_t> counts;
  for (const RecordedRequest& request : requests) {
    const std::string kind = kind_of(request);
    ++counts[kind];
    if (kind == "listing page") pages.push_back(request.at);
    const std::string file = file_of(request);
    if (file.empty()) continue;
    FileTimes& times = files[file];
    if (kind == "media info") times.info = request.at;
    if (kind == "bytes") times.bytes = request.at;
    if (kind == "registration") times.registration = request.at;
  }
  std::vector<double> info_to_bytes, bytes_to_registration, in_flight;
  double busy_ms = 0;
  for (const auto& [file, times] : files) {
    if (!times.info || !times.bytes || !times.registration) continue;
    info_to_bytes.push_back(ms_between(*times.info, *times.bytes));
    bytes_to_registration.push_back(ms_between(*times.bytes, *times.registration));
    busy_ms += ms_between(*times.info, *times.registration);
  }
  // Between a page and the first media-info request after it; between the last
  // registration before a page and that page.
  std::vector<double> page_to_first, last_to_page;
  std::vector<Clock::time_point> infos, registrations;
  for (const auto& [file, times] : files) {
    if (times.info) infos.push_back(*times.info);
    if (times.registration) registrations.push_back(*times.registration);
  }
  std::sort(infos.begin(), infos.end());
  std::sort(registrations.begin(), registrations.end());
  for (const Clock::time_point page : pages) {
    auto next = std::lower_bound(infos.begin(), infos.end(), page);
    if (next != infos.end()) page_to_first.push_back(ms_between(page, *next));
    auto before = std::lower_bound(registrations.begin(), registrations.end(), page);
    if (before != registrations.begin()) last_to_page.push_back(ms_between(*std::prev(before), page));
  }
  double first_info = infos.empty() ? 0 : ms_between(start, infos.front());
  fmt::print("  timeline of one engine run ({:.0f} ms, as the world saw it):\n", wall_ms);
  for (const auto& [kind, count] : counts) fmt::print("    {:>6} {} requests\n", count, kind);
  fmt::print("    link to the first media-info request: {:.1f} ms (project details, folder tree, first page)\n",
             first_info);
  fmt::print(
      "    per file, median: media info -> bytes {:.2f} ms, bytes -> registration {:.2f} ms "
      "(download, hash, fsync, rename, ledger, spawn)\n",
      median(info_to_bytes), median(bytes_to_registration));
  fmt::print("    files in flight on average: {:.2f} (at most 4)\n", busy_ms / std::max(wall_ms, 1.0));
  fmt::print(
      "    listing page -> its first media-info request: median {:.2f} ms; the last registration "
      "before a page -> the page: median {:.2f} ms ({} pages)\n",
      median(page_to_first), median(last_to_page), pages.size());
}

// The world's own time for each kind of answer: curl one at a time over the recorded requests.
void print_world_answers(Stage& s, const std::vector<RecordedRequest>& requests, const std::string& name) {
  std::map<std::string, std::vector<RecordedRequest>> by_kind;
  for (const RecordedRequest& request : requests) by_kind[kind_of(request)].push_back(request);
  fmt::print("  the world's answers, one at a time with curl (a kept connection):\n");
  for (auto& [kind, list] : by_kind) {
    if (list.size() > 400) list.resize(400);
    const stdfs::path out = s.dir / (name + "-alone");
    const stdfs::path config = curl_config_of(s, list, out, name + "-" + std::to_string(kind.size()));
    const double ms = curl_side(config, out, 1);
    fmt::print("    {:<14} {:.2f} ms each ({} requests)\n", kind, ms / static_cast<double>(list.size()), list.size());
  }
}

void measure(Stage& s, const ProjectShape& shape, int pairs) {
  fmt::print("== {}: {} files ({:.0f} MB, {} large)\n", shape.name, shape.files,
             static_cast<double>((shape.files - shape.large) * shape.size + shape.large * shape.large_size) / 1e6,
             shape.large);
  s.add_project(shape);
  // A first run, whose requests curl then makes.
  const std::size_t before = s.world->product().requests().size();
  const EngineRun first = engine_side(s, shape);
  std::vector<RecordedRequest> requests = s.world->product().requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
  std::erase_if(requests, is_world_control);
  std::erase_if(requests, [&](const RecordedRequest& r) { return r.at < first.start; });
  fmt::print("  first run (not counted): {:.0f} ms, {} requests\n", first.ms, requests.size());
  print_timeline(requests, first.start, first.ms);
  const stdfs::path out_dir = s.dir / (shape.name + "-curl");
  const stdfs::path config = curl_config_of(s, requests, out_dir, shape.name);

  std::vector<double> ratios;
  for (int r = 0; r < pairs; ++r) {
    const double engine = engine_side(s, shape).ms;
    const double curl = curl_side(config, out_dir, 4);
    ratios.push_back(engine / curl);
    fmt::print("  pair {}: engine {:.0f} ms ({:.0f} files/s), curl --parallel-max 4 {:.0f} ms; ratio {:.2f}\n", r + 1,
               engine, static_cast<double>(shape.files) * 1000.0 / engine, curl, engine / curl);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print("  {}: ratio median {:.2f}, range {:.2f}-{:.2f} over {} alternated pairs (goal: at most 1.2)\n",
             shape.name, median(ratios), *low, *high, pairs);
  print_world_answers(s, requests, shape.name);
  std::error_code ec;
  stdfs::remove_all(out_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string which = argc > 2 ? argv[2] : "both";
  Stage s;
  const ProjectShape chaos{.name = "chaos",
                           .reference = "P-bench-chaos",
                           .title = "Chaos project",
                           .files = 2000,
                           .size = 340 * 1024,
                           .large = 5,
                           .large_size = 10 * 1024 * 1024};
  const ProjectShape small{
      .name = "small", .reference = "P-bench-small", .title = "Small files", .files = 10'000, .size = 16 * 1024};
  if (which == "chaos" || which == "both") measure(s, chaos, pairs);
  if (which == "small" || which == "both") measure(s, small, pairs);
  return 0;
}
