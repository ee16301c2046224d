// The avatar fetch the page's command runs (fetch_tessaran_avatar: URL checks, the avatar
// client's GET of a 2 MiB image over loopback TLS from the stand-in server, type and size
// checks, the base64 data URL) against a raw libcurl GET of the same URL on one reused
// handle that makes the same data URL with OpenSSL's base64 encoder: the same work, done
// the plain way. Both keep their connection between fetches, as the program's pooled
// client does. Runs of `fetches` fetches alternate; every pair is printed, then the median
// and the range of the ratios (goal: at most 1.2), and against the raw GET alone, which
// takes its turn among them.
//
//   build/bench/bench/avatar_bench [pairs] [fetches]

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "product_server.h"
#include "session/avatar.h"

namespace {

using namespace tessaran;
using tessaran::testing::ProductServer;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class RawFetch {
 public:
  RawFetch(ProductServer& product, const std::string& url) : pem_(product.http().ca().ca_pem()) {
    curl_ = curl_easy_init();
    curl_blob ca{pem_.data(), pem_.size(), CURL_BLOB_COPY};
    resolve_ = curl_slist_append(nullptr, fmt::format("cdn.tessaran.test:443:127.0.0.1:{}", product.port()).c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl_, CURLOPT_CONNECT_TO, resolve_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~RawFetch() {
    curl_slist_free_all(resolve_);
    curl_easy_cleanup(curl_);
  }
  RawFetch(const RawFetch&) = delete;
  RawFetch& operator=(const RawFetch&) = delete;

  // The body alone, or with its data URL.
  std::size_t fetch(bool data_url) {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK || body_.size() != session::kMaxAvatarBytes) std::abort();
    if (!data_url) return body_.size();
    char* type = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
    std::string out = fmt::format("data:{};base64,", type != nullptr ? type : "");
    const std::size_t prefix = out.size();
    out.resize(prefix + 4 * ((body_.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix),
                                  reinterpret_cast<const unsigned char*>(body_.data()), static_cast<int>(body_.size()));
    out.resize(prefix + static_cast<std::size_t>(n));
    return out.size();
  }

 private:
  std::string pem_;
  CURL* curl_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  const int fetches = argc > 2 ? std::atoi(argv[2]) : 20;
  ProductServer product;
  product.add_avatar("big.png", "image/png", std::string(session::kMaxAvatarBytes, 'p'));
  const std::string url = product.http().url("cdn.tessaran.test", "/avatars/big.png");
  RawFetch raw(product, url);

  auto program_run = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < fetches; ++i) {
      auto data = session::fetch_tessaran_avatar(url);
      if (!data || !*data) std::abort();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / fetches;
  };
  auto raw_run = [&](bool data_url) {
    const auto start = Clock::now();
    for (int i = 0; i < fetches; ++i) raw.fetch(data_url);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / fetches;
  };
  // The same data URL on both sides.
  if (auto data = session::fetch_tessaran_avatar(url); !data || !*data || (*data)->size() != raw.fetch(true)) {
    std::abort();
  }

  fmt::print(
      "avatar fetch of 2 MiB to a data URL: fetch_tessaran_avatar against raw libcurl + base64, {} alternated "
      "pairs of {} fetches (ms per fetch)\n",
      pairs, fetches);
  constexpr const char* kFirst[] = {"", " (raw + base64 first)", " (raw GET first)"};
  std::vector<double> ratios;
  std::vector<double> get_only;
  for (int pair = 0; pair < pairs; ++pair) {
    // The three runs take turns at going first.
    double program = 0;
    double baseline = 0;
    double get = 0;
    for (int turn = 0; turn < 3; ++turn) {
      switch ((pair + turn) % 3) {
        case 0:
          program = program_run();
          break;
        case 1:
          baseline = raw_run(true);
          break;
        default:
          get = raw_run(false);
          break;
      }
    }
    ratios.push_back(program / baseline);
    get_only.push_back(program / get);
    fmt::print(
        "  pair {:2}: program {:.2f} ms, raw GET + base64 {:.2f} ms; ratio {:.2f}{}   (raw GET alone {:.2f} ms, "
        "{:.2f}x)\n",
        pair + 1, program, baseline, ratios.back(), kFirst[pair % 3], get, get_only.back());
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  fmt::print(
      "  ratio median {:.2f}, range {:.2f}-{:.2f} over {} pairs (goal: at most 1.2); against the raw GET "
      "alone, median {:.2f}\n",
      median(ratios), *low, *high, pairs, median(get_only));
  return 0;
}
