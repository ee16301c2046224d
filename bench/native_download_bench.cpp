// A page download's transfer (its own client, streamed into a staging file) against
// `curl -o` of the same body from the same loopback HTTPS stand-in, at 16 MiB and
// 256 MiB: MB/s of each, the ratio, and the transfer's peak RSS, which stays flat
// because only one received piece is held at a time.
//
// The transfers run in a child process forked before the server exists, so the
// server's copy of the body never counts in the measured peak RSS.
//
//   build/dev/bench/native_download_bench [runs]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/reply.h"
#include "bench_process.h"
#include "downloads/transfer.h"
#include "https_server.h"

namespace {

namespace stdfs = std::filesystem;
using namespace tessaran;
using Clock = std::chrono::steady_clock;

// Two processes share the work over a pair of pipes. The parent runs the HTTPS server and curl,
// and the child runs the transfers. The parent first sends the length and bytes of the CA
// certificate, then one Job per transfer, and after each Job it waits for two raw values, elapsed
// time and peak memory, before sending the next. A Job of size 0 ends the child. Both sides must
// read and write the same types in the same order, since nothing in the stream marks where a value
// begins.
constexpr std::string_view kHost = "png.tessaran.com";

// VmHWM is the kernel's high-water mark for the whole life of the process, so it never falls
// between jobs. strtol skips the blanks after the colon and stops at the unit. -1 means the line
// was not found.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A pipe may hand over fewer bytes than asked, so this loops until the value is whole. End of file
// and an error both give false, which is how each side notices that the other has gone.
bool read_exact(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const auto got = ::read(fd, out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_exact(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const char*>(data);
  while (size > 0) {
    const auto put = ::write(fd, in, size);
    if (put <= 0) std::abort();
    in += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Sent as raw bytes, padding included. That works because both ends are the same forked program,
// and it must stay trivially copyable: no strings or pointers.
struct Job {
  std::uint16_t port = 0;
  std::uint64_t size = 0;  // 0 ends the child
};

// The child: gets the CA once, then transfers one body per job and answers the
// elapsed nanoseconds and its peak RSS.
[[noreturn]] void child(int jobs, int answers, const stdfs::path& staging) {
  std::uint64_t pem_size = 0;
  // _exit skips the exit handlers and the stdio flush that the child inherited from the parent.
  if (!read_exact(jobs, &pem_size, sizeof pem_size)) ::_exit(1);
  std::string pem(pem_size, '\0');
  if (!read_exact(jobs, pem.data(), pem.size())) ::_exit(1);
  Job job;
  while (read_exact(jobs, &job, sizeof job) && job.size != 0) {
    http::set_test_settings_for_test(http::TestSettings{pem, {{std::string(kHost), 443, job.port}}});
    auto client = downloads::build_download_client("TessaranDesktop/bench", [](const Url&) { return false; });
    if (!client) ::_exit(2);
    const auto url = *Url::parse(fmt::format("https://{}/blob/{}", kHost, job.size));
    // The clock starts after the client is built, so its set-up is not in the figure.
    const auto start = Clock::now();
    using Outcome = std::shared_ptr<Result<downloads::StagedDownload>>;
    // The channel turns the completion callback into a blocking wait.
    auto [sender, receiver] = reply::channel<Outcome>();
    downloads::start_download_to_staging(*client, url, staging, {}, [to = sender](Result<downloads::StagedDownload> s) {
      to.send(std::make_shared<Result<downloads::StagedDownload>>(std::move(s)));
    });
    auto ended = receiver.wait_for(std::chrono::minutes(10));
    const std::int64_t elapsed = (Clock::now() - start).count();
    if (!ended) ::_exit(3);
    auto& staged = **ended;
    // The result is tested before path() is used. A file of the wrong length also ends the child,
    // so a short transfer never yields a speed.
    if (!staged || stdfs::file_size(staged->path()) != job.size) ::_exit(3);
    const long rss = peak_rss_kib();
    write_exact(answers, &elapsed, sizeof elapsed);
    write_exact(answers, &rss, sizeof rss);
  }
  ::_exit(0);
}

// Decimal megabytes: 16 MiB is 16777216 bytes, which in 0.1 s gives about 167.8 MB/s.
double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max raises that to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
  char pattern[] = "/tmp/tessaran-native-download-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const stdfs::path dir = pattern;
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    child(to_child[0], from_child[1], dir);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  testing::StandInServer server;
  auto bodies = std::make_shared<std::map<std::uint64_t, std::string>>();
  const std::vector<std::uint64_t> sizes = {16u << 20, 256u << 20};
  for (auto size : sizes) (*bodies)[size] = std::string(size, 'v');
  server.fallback([bodies](const testing::RecordedRequest& request) {
    // For "/blob/16777216" the text after the last slash is the key into bodies.
    const auto size = std::stoull(request.path.substr(request.path.rfind('/') + 1));
    testing::Reply reply = testing::Reply::text(200, bodies->at(size));
    reply.content_type = "application/octet-stream";
    return reply;
  });
  const std::string pem = server.ca().ca_pem();
  const auto ca_file = dir / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(ca_file) << pem;
  const std::uint64_t pem_size = pem.size();
  write_exact(to_child[1], &pem_size, sizeof pem_size);
  write_exact(to_child[1], pem.data(), pem.size());

  std::printf("%-10s %12s %12s %8s %14s\n", "size", "ours MB/s", "curl MB/s", "ratio", "peak RSS KiB");
  for (auto size : sizes) {
    double ours = 0;
    long rss = 0;
    for (int i = 0; i < runs; ++i) {
      Job job{server.port(), size};
      write_exact(to_child[1], &job, sizeof job);
      std::int64_t elapsed = 0;
      // If the child exits early its end of the pipe closes, and the read fails instead of
      // hanging.
      if (!read_exact(from_child[0], &elapsed, sizeof elapsed) || !read_exact(from_child[0], &rss, sizeof rss)) {
        std::fprintf(stderr, "the transfer child failed\n");
        return 1;
      }
      // The fastest run counts, here and for curl.
      ours = std::max(ours, mb_per_s(size, static_cast<double>(elapsed) / 1e9));
    }
    double curl = 0;
    for (int i = 0; i < runs; ++i) {
      const auto out = dir / "curl.bin";
      const auto start = Clock::now();
      // --connect-to redirects only the connection. The URL keeps the host name, so the
      // certificate is still checked against it.
      const int rc = bench::run({"curl", "-sS", "--fail", "--cacert", ca_file.string(), "--connect-to",
                                 fmt::format("{}:443:127.0.0.1:{}", kHost, server.port()), "-o", out.string(),
                                 fmt::format("https://{}/blob/{}", kHost, size)});
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (rc != 0) {
        std::fprintf(stderr, "curl failed (%d)\n", rc);
        return 1;
      }
      stdfs::remove(out);
      curl = std::max(curl, mb_per_s(size, seconds));
    }
    std::printf("%-10s %12.1f %12.1f %8.2f %14ld\n", fmt::format("{} MiB", size >> 20).c_str(), ours, curl, ours / curl,
                rss);
  }
  const Job done{};
  write_exact(to_child[1], &done, sizeof done);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Runs after waitpid, when the child can no longer be using the directory.
  stdfs::remove_all(dir);
  return 0;
}
