// An avatar fetch of a 2 MiB image over loopback TLS from the stand-in server (GET,
// type and size checks, base64 data URL) against a raw libcurl GET of the same body
// on one reused handle.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "product_server.h"
#include "session/avatar.h"

namespace {

using namespace tessaran;
using tessaran::testing::ProductServer;

struct Stage {
  ProductServer product;
  std::string url;
  Stage() {
    product.add_avatar("big.png", "image/png", std::string(session::kMaxAvatarBytes, 'p'));
    url = product.http().url("cdn.tessaran.test", "/avatars/big.png");
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

void BM_FetchAvatar(benchmark::State& state) {
  Stage& s = stage();
  auto client = session::avatar_client();
  if (!client) std::abort();
  for (auto _ : state) {
    auto data = session::download_avatar_data_url(s.url, *client);
    if (!data) std::abort();
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session::kMaxAvatarBytes));
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_RawCurlGet(benchmark::State& state) {
  Stage& s = stage();
  const std::string pem = s.product.http().ca().ca_pem();
  CURL* curl = curl_easy_init();
  curl_blob ca{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_slist* resolve =
      curl_slist_append(nullptr, fmt::format("cdn.tessaran.test:443:127.0.0.1:{}", s.product.port()).c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, resolve);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK || body.size() != session::kMaxAvatarBytes) std::abort();
    benchmark::DoNotOptimize(body);
  }
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session::kMaxAvatarBytes));
}

BENCHMARK(BM_FetchAvatar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawCurlGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
