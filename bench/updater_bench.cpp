// The update download the updater's install runs (download_verified: the signature's
// checks, a client of the updater's settings, the 64 MiB package over loopback TLS from the
// stand-in content-delivery host streamed into its private 0600 file with the BLAKE2b-512
// hash of the prehashed minisign form, then the Ed25519 check) against a raw libcurl
// download of the same URL into a file that hashes and checks the same way in its write
// callback: the same work, done the plain way. Each side makes a new connection per
// download, as the updater does. The two alternate; every pair is printed, then the median
// and the range of the ratios (goal: at most 1.2), and against the raw download without
// the check, which takes its turn among them.
//
//   build/bench/bench/updater_bench [pairs]

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/plugins/updater.h"
#include "https_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaran;
using tessaran::testing::Reply;
using tessaran::testing::StandInServer;

constexpr std::size_t kPackageBytes = 64u << 20;
constexpr const char* kHost = "cdn.tessaran.test";
constexpr const char* kPath = "/ait/tessaran-desktop/tessaran-desktop";

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string sign(std::string_view message, const unsigned char* secret) {
  std::string out(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(out.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret);
  return out;
}

struct Stage {
  StandInServer server;
  fs::path dir;
  fs::path ca_file;
  std::string package = std::string(kPackageBytes, '\0');
  framework::plugins::UpdaterSettings settings;
  std::string signature;
  std::string file_signature;  // the Ed25519 signature of the package's BLAKE2b-512
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];

  Stage() {
    if (sodium_init() < 0) std::abort();
    std::string pattern = (fs::temp_directory_path() / "tessaran-updater-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    ca_file = dir / "ca.pem";
    std::ofstream(ca_file) << server.ca().ca_pem();
    randombytes_buf(package.data(), package.size());
    server.route("GET", kPath, [this](const tessaran::testing::RecordedRequest&) {
      Reply reply = Reply::text(200, package);
      reply.content_type = "application/octet-stream";
      return reply;
    });
    server.install_client_settings();

    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    std::string key_line = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    settings.pubkey =
        base64(fmt::format("untrusted comment: minisign public key 0807060504030201\n{}\n", base64(key_line)));
    settings.cache_folder = dir / "cache";
    settings.current_version = "1.5.0";

    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
    file_signature = sign(digest, sk);
    const std::string comment = "timestamp:1766000000\tfile:tessaran-desktop\tversion:1.6.0";
    signature = fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                            base64("ED" + id + file_signature), comment, base64(sign(file_signature + comment, sk)));
  }
  ~Stage() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Stage& stage() {
  static Stage instance;
  return instance;
}

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct RawSink {
  int fd = -1;
  bool check = false;
  crypto_generichash_state hash;
};

extern "C" std::size_t raw_write(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<RawSink*>(target);
  const std::size_t length = size * count;
  if (::write(sink->fd, data, length) != static_cast<ssize_t>(length)) return 0;
  if (sink->check) crypto_generichash_update(&sink->hash, reinterpret_cast<const unsigned char*>(data), length);
  return length;
}

// A new handle (so a new connection) into a new private file; with `check`, hashed on the
// way and checked against the signature at the end.
double raw_download(Stage& s, bool check) {
  const auto start = Clock::now();
  const std::string url = fmt::format("https://{}:{}{}", kHost, s.server.port(), kPath);
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", kHost, s.server.port());
  curl_slist* route = curl_slist_append(nullptr, resolve.c_str());
  const fs::path out = s.dir / "raw.part";
  RawSink sink;
  sink.fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  sink.check = check;
  if (sink.fd < 0) std::abort();
  if (check) crypto_generichash_init(&sink.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, route);
  curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, raw_write);
  const bool ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_cleanup(curl);
  curl_slist_free_all(route);
  if (!ok) std::abort();
  if (check) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&sink.hash, digest, sizeof digest);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.file_signature.data()), digest,
                                    sizeof digest, s.pk) != 0) {
      std::abort();
    }
  }
  ::close(sink.fd);
  ::unlink(out.c_str());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double program_download(Stage& s) {
  const std::string url = s.server.url(kHost, kPath);
  std::uint64_t progressed = 0;
  framework::plugins::DownloadObserver observer;
  observer.progress = [&](std::uint64_t bytes) { progressed += bytes; };
  const auto start = Clock::now();
  {
    auto download = framework::plugins::download_verified(s.settings, url, s.signature, "1.6.0", observer);
    if (!download) {
      std::fprintf(stderr, "updater failed: %s\n", download.error().c_str());
      std::abort();
    }
  }  // the verified file is removed here, as the raw side removes its own
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (progressed != kPackageBytes) std::abort();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  Stage& s = stage();
  fmt::print(
      "update download of {} MiB with its signature check: download_verified against raw libcurl to a file "
      "with the same check, {} alternated pairs\n",
      kPackageBytes >> 20, pairs);
  constexpr const char* kFirst[] = {"", " (raw + check first)", " (raw first)"};
  std::vector<double> ratios;
  std::vector<double> plain;
  for (int pair = 0; pair < pairs; ++pair) {
    // The three runs take turns at going first, so none always meets a warm or a cold server.
    double program = 0;
    double raw = 0;
    double bare = 0;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((pair + turn) % 3) {
        case 0:
          program = program_download(s);
          break;
        case 1:
          raw = raw_download(s, true);
          break;
        default:
          bare = raw_download(s, false);
          break;
      }
    }
    ratios.push_back(program / raw);
    plain.push_back(program / bare);
    fmt::print(
        "  pair {:2}: updater {:.0f} ms, raw + check {:.0f} ms; ratio {:.2f}{};  raw without the check {:.0f} "
        "ms, {:.2f}x\n",
        pair + 1, program, raw, ratios.back(), kFirst[pair % 3], bare, plain.back());
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print(
      "  ratio median {:.2f}, range {:.2f}-{:.2f} over {} pairs (goal: at most 1.2); against the raw download "
      "without the check, median {:.2f}\n",
      median(ratios), *low, *high, pairs, median(plain));
  return 0;
}
