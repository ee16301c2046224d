/*
 * Fetches a remote image over https and turns it into a base64 data URL. A command arrives on the
 * framework's thread, moves the work to a blocking task and answers with the data URL, null or an
 * error. The download goes through one shared client, built on demand under a mutex, and is
 * encoded piece by piece as the body arrives, so the raw image is never held whole. The response
 * head is checked before any body byte is encoded, and the size limit applies to the bytes
 * received, not to the longer base64 text.
 */
#include "session/avatar.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "session/verify.h"

namespace tessaran::session {
namespace {

constexpr std::string_view kSessionTarget = "tessaran_desktop_lib::session";

std::mutex avatar_mutex;
// Stays empty after a failed build, so the next call tries again.
std::optional<http::Client> stored_avatar_client;  // guarded by avatar_mutex

// The media type of a Content-Type value: before the first ';', trimmed; empty for a
// value with bytes outside visible ASCII and tab.
std::string media_type_of(const std::optional<std::string>& value) {
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  const std::string_view whole = *value;
  return std::string(utf8::trim_white_space(whole.substr(0, whole.find(';'))));
}

}  // namespace

bool is_https_url(const Url& url) { return url.scheme() == "https"; }

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup per half of a 3-byte group.
struct Base64Pairs {
  // The index is the 12-bit value: its upper six bits pick the first character, its lower six the
  // second. For "Man", n is 0x4D616E; the half 0x4D6 gives 19 and 22, "TW", and the half 0x16E
  // gives 5 and 46, "Fu".
  char pair[4096][2];
  constexpr Base64Pairs() : pair() {
    for (unsigned i = 0; i < 4096; ++i) {
      pair[i][0] = kBase64Alphabet[i >> 6];
      pair[i][1] = kBase64Alphabet[i & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // Filling with '=' writes the padding in advance, so the tail below only overwrites the
  // characters that carry data. Four input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data() + start;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | unsigned{in[i + 2]};
    std::memcpy(o, kBase64Pairs.pair[n >> 12], 2);
    std::memcpy(o + 2, kBase64Pairs.pair[n & 0xFFF], 2);
    o += 4;
  }
  // One leftover byte sets two characters and leaves "=="; two set three and leave "=".
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const unsigned n = (unsigned{in[i]} << 16) | (two ? unsigned{in[i + 1]} << 8 : 0u);
    *o++ = kBase64Alphabet[(n >> 18) & 63];
    *o++ = kBase64Alphabet[(n >> 12) & 63];
    if (two) *o = kBase64Alphabet[(n >> 6) & 63];
  }
}

Result<http::Client> avatar_client() {
  {
    // The lock is not held while building, so two first callers may both build; the check under
    // the second lock keeps the first client stored and gives it to both.
    std::lock_guard<std::mutex> lock(avatar_mutex);
    if (stored_avatar_client) return *stored_avatar_client;
  }
  http::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.total_timeout = std::chrono::seconds(15);
  // At most three hops, each to https only: an avatar never leaves TLS.
  config.redirect = http::RedirectPolicy::custom([](const http::RedirectAttempt& attempt) {
    if (attempt.previous.size() > 3) return http::RedirectDecision::refuse("too many redirects");
    auto next = Url::parse(attempt.next_url);
    if (!next || !is_https_url(*next)) return http::RedirectDecision::refuse("redirect to a non-https URL");
    return http::RedirectDecision::follow();
  });
  config.https_only = true;
  auto built = http::Client::build(config);
  if (!built) return fail("Could not build the avatar client: " + built.error().text());
  std::lock_guard<std::mutex> lock(avatar_mutex);
  if (!stored_avatar_client) stored_avatar_client = *built;
  return *stored_avatar_client;
}

std::optional<std::string> download_avatar_data_url(std::string_view url_text, const http::Client& client) {
  auto url = Url::parse(url_text);
  if (!url || !is_https_url(*url)) return std::nullopt;
  http::Request request;
  request.method = "GET";
  request.url = url->href();
  // The body is encoded as it arrives, straight into the data URL: whole 3-byte groups
  // at once, the one or two bytes of a cut group kept for the next piece.
  std::string data_url;
  std::size_t received = 0;
  char group[3];
  std::size_t grouped = 0;
  // Kept apart from the client's own result, so the final check turns down a refused head however
  // a stopped stream is reported.
  bool refused = false;
  auto head = client.stream(
      request,
      http::StreamHandlers{
          .on_head =
              [&](const http::ResponseHead& response) {
                if (response.status < 200 || response.status > 299) {
                  refused = true;
                  return false;
                }
                const std::string media_type = media_type_of(response.headers.get("Content-Type"));
                // A missing Content-Type gives an empty media type, which is refused here too.
                refused = !media_type.starts_with("image/");
                if (refused) return false;
                // Room for the announced body, never past the limit.
                const auto length = response.headers.get("Content-Length");
                // Only a reservation hint: a header that does not parse leaves it at 0, and the
                // string then grows as needed.
                std::size_t announced = 0;
                if (length) {
                  std::from_chars(length->data(), length->data() + length->size(), announced);
                }
                // 5 is the length of "data:", 8 that of ";base64,".
                data_url.reserve(5 + media_type.size() + 8 + (std::min(announced, kMaxAvatarBytes) + 2) / 3 * 4);
                data_url.append("data:").append(media_type).append(";base64,");
                return true;
              },
          .on_data =
              [&](std::string_view piece) {
                received += piece.size();
                if (received > kMaxAvatarBytes) return false;
                // Completes the group cut by the previous piece. With pieces of 4 and 5 bytes, the
                // first encodes 3 and keeps 1; the second gives 2 to that group and encodes its
                // other 3.
                while (grouped > 0 && grouped < 3 && !piece.empty()) {
                  group[grouped++] = piece.front();
                  piece.remove_prefix(1);
                }
                // Must be encoded before the rest of the piece to keep the byte order. If the
                // group is still short, the piece is used up and the steps below add nothing.
                if (grouped == 3) {
                  append_base64(data_url, std::string_view(group, 3));
                  grouped = 0;
                }
                const std::size_t whole = piece.size() / 3 * 3;
                append_base64(data_url, piece.substr(0, whole));
                for (char c : piece.substr(whole)) group[grouped++] = c;
                return true;
              },
      });
  if (!head || refused || received == 0 || received > kMaxAvatarBytes) return std::nullopt;
  // The only call that may write padding, so it has to wait for the end of the body; with nothing
  // kept it appends nothing.
  append_base64(data_url, std::string_view(group, grouped));
  return data_url;
}

// An unusable URL or client is an error, while a failed or refused download is a success holding
// nullopt.
Result<std::optional<std::string>> fetch_tessaran_avatar(std::string_view avatar_url) {
  if (avatar_url.size() > kMaxAvatarUrlBytes) return fail("The avatar URL is too long");
  auto url = Url::parse(avatar_url);
  if (!url) return fail("Invalid avatar URL: " + url.error());
  if (!is_https_url(*url)) return fail("The avatar URL is not allowed");
  auto client = avatar_client();
  if (!client) return fail(client.error());
  return download_avatar_data_url(avatar_url, *client);
}

void fetch_tessaran_avatar_command(framework::Invoke& call) {
  auto url = call.arg<std::string>("avatarUrl");
  if (!url) return call.reject(url.error());
  // The task owns its copy of the URL, since the local one ends when this function returns.
  auto task = runtime::global().spawn_blocking([url = *url] { return fetch_tessaran_avatar(url); });
  task.on_done([call](runtime::JoinResult<Result<std::optional<std::string>>> done) {
    if (!done) return call.reject(done.error().message);
    if (!*done) return call.reject((*done).error());
    // The layers are unwrapped in order: the task's outcome, the fetch's result, then the
    // optional, whose empty case reaches the page as null.
    call.resolve(**done ? framework::Json(***done) : framework::Json(nullptr));
  });
}

void warm_http_clients() {
  const auto start = clock().now_steady();
  // Failures here are only logged.
  const bool api_ready = build_api_client().has_value();
  const bool avatar_ready = avatar_client().has_value();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock().now_steady() - start).count();
  log::info(kSessionTarget, "startup: http-clients-warmed duration_ms={} api_ready={} avatar_ready={}", elapsed,
            api_ready, avatar_ready);
}

}  // namespace tessaran::session
