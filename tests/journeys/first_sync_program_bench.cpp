// A benchmark, not a journey (disabled: run through bench/program_first_sync): the first sync
// of the program a person runs. The world build's binary under a desktop session of its own,
// signed in, links a project through its own Sync pane against the stand-in world; timed from
// the click on "Sync" to the last file on disk. Beside it, `curl --parallel --parallel-max 4`
// makes the same media GETs from the same world into fresh files. One pair a run:
// bench/program_first_sync runs it again for each pair, in a fresh session, world and profile,
// so load on the machine hits both sides alike, and prints the median and the range of the
// ratios (goal: at most 1.2).
//
//   TESSARAN_BENCH_SHAPE   chaos (2,000 files, five of 10 MiB, ~740 MB), hundreds (200 files,
//                          one of 10 MiB, ~80 MB) or small (10,000 files of 16 KiB); chaos
//   TESSARAN_BENCH_PROGRAM another build of the program to time (an earlier commit's, say)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "child_process.h"
#include "world_journey.h"

namespace tessaran::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Shape {
  std::string name;
  std::size_t files = 0;
  std::size_t size = 0;
  std::size_t large = 0;
  std::size_t large_size = 0;
};

Shape shape_from_environment() {
  const char* asked = std::getenv("TESSARAN_BENCH_SHAPE");
  const std::string name = asked != nullptr ? asked : "chaos";
  if (name == "small") return {.name = name, .files = 10'000, .size = 16 * 1024};
  if (name == "hundreds") {
    return {.name = name, .files = 200, .size = 340 * 1024, .large = 1, .large_size = 10 * 1024 * 1024};
  }
  return {.name = "chaos", .files = 2000, .size = 340 * 1024, .large = 5, .large_size = 10 * 1024 * 1024};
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

// Files below `root` that are in place: no partial download, nothing of the program's own.
std::size_t placed_below(const fs::path& root) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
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

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

class ProgramFirstSync : public WorldJourney {
 protected:
  // Project `n` of the shape: its own bytes, so that no file is known from an earlier pair.
  void add_project(const Shape& shape, int n) {
    auto& product = world().product();
    const std::string project = fmt::format("P-bench{}", n);
    product.add_project(project, project_name(n));
    const std::vector<std::pair<std::string, std::string>> folders = {
        {project + "-a", "Alpha"}, {project + "-b", "Beta"}, {project + "-c", "Gamma"}, {project + "-d", "Delta"}};
    product.add_folder(folders[0].first, "Alpha", project);
    product.add_folder(folders[1].first, "Beta", folders[0].first);
    product.add_folder(folders[2].first, "Gamma", project);
    product.add_folder(folders[3].first, "Delta", folders[2].first);
    const std::size_t every = shape.large > 0 ? shape.files / shape.large : 0;
    for (std::size_t i = 0; i < shape.files; ++i) {
      const bool large = every > 0 && i % every == every / 2;
      testing::ProductServer::FileSeed seed;
      seed.name = fmt::format("{} {:05}", folders[i % 4].second, i);
      seed.created_at = fmt::format("2026-02-01T{:02}:{:02}:{:02}.000000Z", i / 3600 % 24, i / 60 % 60, i % 60);
      if (large) {
        seed.tool = "video-generator";
        seed.tool_file_type = "video";
        seed.extension = "mp4";
      }
      seed.content = file_bytes(large ? shape.large_size : shape.size, i * 7919 + shape.files + n * 1'000'003);
      product.add_file(folders[i % 4].first, std::move(seed));
    }
  }

  static std::string project_name(int n) { return fmt::format("Bench project {}", n); }

  // Project `n`'s first sync, from the click on "Sync" to the last file on disk, in ms.
  std::optional<double> program_side(Program& program, const Shape& shape, int n, Clock::time_point& clicked) {
    link_project(program, project_name(n));
    clicked = Clock::now();
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    const fs::path folder = desktop().home() / "Tessaran" / project_name(n);
    std::optional<Clock::time_point> done;
    tessaran::testing::wait_until(
        [&] {
          if (placed_below(folder) < shape.files) return false;
          done = Clock::now();
          return true;
        },
        10min, 20ms);
    if (!done) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*done - clicked).count();
  }

  // The media GETs the world answered since `since`, as a curl config: one transfer each.
  fs::path curl_config(Clock::time_point since, const fs::path& out_dir) {
    const fs::path config = desktop().home().parent_path() / "media-gets.curl";
    std::ofstream text(config);
    const std::string port = std::to_string(world().info().port);
    int n = 0;
    for (const auto& request : world().product().requests()) {
      if (request.at < since || request.method != "GET" || !request.path.starts_with("/media/")) continue;
      std::string bare = request.header("Host").value_or("");
      if (const auto colon = bare.find(':'); colon != std::string::npos) bare.resize(colon);
      if (n > 0) text << "next\n";
      text << "url = " << quoted(fmt::format("https://{}:{}{}", bare, port, request.target)) << "\n";
      text << "resolve = " << quoted(fmt::format("{}:{}:127.0.0.1", bare, port)) << "\n";
      text << "cacert = " << quoted(world().info().ca_file.string()) << "\n";
      text << "silent\nshow-error\nfail\n";
      text << "output = " << quoted((out_dir / std::to_string(n++)).string()) << "\n";
      if (auto cookie = request.header("Cookie")) text << "header = " << quoted("Cookie: " + *cookie) << "\n";
    }
    gets_ = n;
    return config;
  }

  std::optional<double> curl_side(const fs::path& config, const fs::path& out_dir) {
    std::error_code ec;
    fs::remove_all(out_dir, ec);
    fs::create_directories(out_dir);
    const auto start = Clock::now();
    tessaran::testing::ChildProcess::Options options;
    options.argv = {"/usr/bin/curl",       "--parallel", "--parallel-max", "4",
                    "--no-progress-meter", "--config",   config.string()};
    auto curl = tessaran::testing::ChildProcess::spawn(options);
    const auto status = curl.wait_for_exit(30min);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    fs::remove_all(out_dir, ec);
    if (status != 0) return std::nullopt;
    return ms;
  }

  int gets_ = 0;
};

// One pair: bench/program_first_sync runs it again for each, in a fresh session, world and profile.
TEST_F(ProgramFirstSync, DISABLED_AgainstCurl) {
  const Shape shape = shape_from_environment();
  if (!start_world()) return;
  add_project(shape, 1);
  const char* other = std::getenv("TESSARAN_BENCH_PROGRAM");
  Program& program = other != nullptr && *other != '\0' ? start_program_in_world_from(other) : start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  const fs::path out_dir = desktop().home().parent_path() / "curl-out";
  const std::string load_before = load_average();
  Clock::time_point clicked;
  const auto ms = program_side(program, shape, 1, clicked);
  ASSERT_TRUE(ms) << "the program's first sync did not end";
  const fs::path config = curl_config(clicked, out_dir);
  ASSERT_GE(gets_, static_cast<int>(shape.files)) << "the world saw fewer media GETs than files";
  const auto curl = curl_side(config, out_dir);
  ASSERT_TRUE(curl) << "curl failed";
  fmt::print(
      "first-sync-pair: {} files={} program_ms={:.0f} curl_ms={:.0f} gets={} ratio={:.2f} load_before={} "
      "load_after={}\n",
      shape.name, shape.files, *ms, *curl, gets_, *ms / *curl, load_before, load_average());
}

}  // namespace
}  // namespace tessaran::journeys
