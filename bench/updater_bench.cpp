// The updater's download of a 64 MiB package over loopback TLS from the stand-in
// content-delivery host, streamed into its private 0600 file with the BLAKE2b-512 hash
// of the prehashed minisign form and then checked against the signature, against a raw
// libcurl download of the same URL into a file. Goal: at most 1.3 times the raw one.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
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
    const std::string file_signature = sign(digest, sk);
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

void BM_UpdaterDownloadAndVerify(benchmark::State& state) {
  Stage& s = stage();
  const std::string url = s.server.url(kHost, kPath);
  for (auto _ : state) {
    auto download = framework::plugins::download_verified(s.settings, url, s.signature, "1.6.0", {});
    if (!download) {
      state.SkipWithError(download.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

bool raw_download(Stage& s) {
  const std::string url = fmt::format("https://{}:{}{}", kHost, s.server.port(), kPath);
  const std::string resolve = fmt::format("{}:{}:127.0.0.1", kHost, s.server.port());
  curl_slist* route = curl_slist_append(nullptr, resolve.c_str());
  const fs::path out = s.dir / "raw.bin";
  {
    std::FILE* file = std::fopen(out.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, route);
    curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
          return std::fwrite(data, size, count, static_cast<std::FILE*>(target)) * size;
        });
    const bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_cleanup(curl);
    std::fclose(file);
    std::error_code ignored;
    fs::remove(out, ignored);
    curl_slist_free_all(route);
    return ok;
  }
}

void BM_RawLibcurlDownload(benchmark::State& state) {
  Stage& s = stage();
  for (auto _ : state) {
    if (!raw_download(s)) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

// Both downloads in turn in every iteration, so that the shared machine's load falls on
// both alike: "ratio" is the updater's total time over the raw one's.
void BM_UpdaterOverRawRatio(benchmark::State& state) {
  Stage& s = stage();
  const std::string url = s.server.url(kHost, kPath);
  std::chrono::duration<double> raw{0};
  std::chrono::duration<double> updater{0};
  bool raw_first = true;
  for (auto _ : state) {
    auto time = [](auto&& run) {
      auto start = std::chrono::steady_clock::now();
      run();
      return std::chrono::steady_clock::now() - start;
    };
    auto run_raw = [&] {
      if (!raw_download(s)) state.SkipWithError("curl failed");
    };
    auto run_updater = [&] {
      if (!framework::plugins::download_verified(s.settings, url, s.signature, "1.6.0", {})) {
        state.SkipWithError("updater failed");
      }
    };
    // Turn about, so neither always runs on a warm server.
    if (raw_first) {
      raw += time(run_raw);
      updater += time(run_updater);
    } else {
      updater += time(run_updater);
      raw += time(run_raw);
    }
    raw_first = !raw_first;
  }
  state.counters["raw_ms"] = raw.count() * 1000 / static_cast<double>(state.iterations());
  state.counters["updater_ms"] = updater.count() * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = updater.count() / raw.count();
}

// The project's HTTP client alone, streaming into a file: what the wrapper costs.
void BM_ClientDownloadOnly(benchmark::State& state) {
  Stage& s = stage();
  const std::string url = s.server.url(kHost, kPath);
  http::ClientConfig config;
  config.https_only = true;
  auto client = http::Client::build(config);
  if (!client) std::abort();
  const fs::path out = s.dir / "client.bin";
  for (auto _ : state) {
    std::FILE* file = std::fopen(out.c_str(), "wb");
    http::StreamHandlers handlers;
    handlers.on_head = [](const http::ResponseHead&) { return true; };
    handlers.on_data = [file](std::string_view bytes) {
      return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    };
    if (!client->stream(http::Request{.method = "GET", .url = url}, handlers)) state.SkipWithError("client failed");
    std::fclose(file);
    std::error_code ignored;
    fs::remove(out, ignored);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

}  // namespace

BENCHMARK(BM_ClientDownloadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RawLibcurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UpdaterDownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UpdaterOverRawRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);
