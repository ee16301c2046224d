/*
 * Answers tessaran-local requests with video frames, onboarding pictures or files the user opened,
 * and runs those answers on a bounded pool. local_scheme_handler wraps each request in a job; the
 * job calls serve_local_protocol, which checks label, method and origin before it picks a route by
 * the shape of the URL. Pictures and opened files both end in ranged_answer, which reads one byte
 * span of an open file. The pool's queue and counters sit in a shared part that its runners own
 * together with it, so they can outlive the pool object. A full queue is answered 503 at once
 * instead of making the caller wait.
 */
#include "local_media/local_scheme.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/threads.h"
#include "base/url/url.h"
#include "base/uuid_text.h"
#include "config/config.h"
#include "local_media/identifiers.h"
#include "local_media/local_images.h"
#include "local_media/media_files.h"
#include "tabs/tabs.h"

namespace tessaran::local_media {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

LocalResponse standard(std::uint16_t status) { return video::local_protocol_response(status, kPlainText, {}); }

// Header names are compared without regard to case, and the first match wins. The returned view
// points into the request, so it must not outlive it.
std::optional<std::string_view> header_value(const LocalRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The two segments of a tessaran-local://localhost/{a}/{b} URL, still percent-encoded.
std::optional<std::pair<std::string, std::string>> route_segments(std::string_view uri) {
  auto url = Url::parse(uri);
  if (!url || url->scheme() != video::kLocalScheme || url->host() != std::optional<std::string>("localhost") ||
      url->port() || !url->username().empty() || !url->password().empty() || url->query() || url->fragment() ||
      url->has_opaque_path()) {
    return std::nullopt;
  }
  const auto& segments = url->path_segments();
  if (segments.size() != 2) return std::nullopt;
  return std::pair{segments[0], segments[1]};
}

// Expects exactly three parts: a slug of 1 to 32 characters starting with a letter, 12 lowercase
// hex digits, and an extension with a known type. "city-night.0a1b2c3d4e5f.webp" passes. None of
// the permitted characters is a slash, which matters because serve_hero appends the name to a
// folder path.
bool is_hero_name(std::string_view name) {
  const auto first_dot = name.find('.');
  if (first_dot == std::string_view::npos) return false;
  const auto second_dot = name.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || name.find('.', second_dot + 1) != std::string_view::npos) return false;
  const auto slug = name.substr(0, first_dot);
  const auto hash = name.substr(first_dot + 1, second_dot - first_dot - 1);
  const auto extension = name.substr(second_dot + 1);
  if (slug.empty() || slug.size() > 32 || slug[0] < 'a' || slug[0] > 'z') return false;
  if (!std::all_of(slug.begin(), slug.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
    return false;
  }
  if (hash.size() != 12 ||
      !std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  return mime_type_for_extension(extension).has_value();
}

std::optional<std::uint64_t> range_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly UINT64_MAX and is accepted, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A partial or whole answer over [start, end] of an open file.
LocalResponse ranged_answer(const LocalRequest& request, const OpenFile& file, std::string_view mime_type,
                            std::optional<ByteRange> range, std::uint16_t read_failure) {
  // Range ends are inclusive, hence the + 1: bytes 100-199 of a 1000-byte file have length 100 and
  // give "bytes 100-199/1000". The file must not be empty, since size - 1 would wrap around at
  // zero.
  const std::uint64_t size = file.size();
  const ByteRange span = range.value_or(ByteRange{0, size - 1});
  const std::uint64_t length = span.end - span.start + 1;
  std::string body;
  // HEAD skips the read but still passes the length on, so its headers describe the body a GET
  // would get.
  if (request.method != "HEAD") {
    auto bytes = read_exact_at(file, span.start, length);
    // The caller chooses the status for a failed read: 404 for onboarding pictures, 415 for opened
    // files.
    if (!bytes) return read_failure == 404 ? video::not_found_response() : standard(read_failure);
    body = std::move(*bytes);
  }
  auto response = video::local_protocol_response(range ? 206 : 200, mime_type, std::move(body), length);
  if (range) response.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", span.start, span.end, size));
  return response;
}

LocalResponse serve_hero(const LocalStates& states, const LocalRequest& request, const std::string& name) {
  if (request.label != "main") return standard(403);
  const auto mime = mime_type_for_extension(name.substr(name.rfind('.') + 1));
  if (states.heroes == nullptr || !mime) return video::not_found_response();
  std::filesystem::path folder;
  std::uint64_t recorded = 0;
  {
    // Folder and recorded size are copied out under the lock, and the file is opened after it is
    // released, so slow disk access doesn't hold up other users of the record. A name missing from
    // cached_sizes is not served, even if such a file lies in the folder.
    auto record = states.heroes->value.lock();
    if (!record || !(*record)->cache) return video::not_found_response();
    auto found = (*record)->cached_sizes.find(name);
    if (found == (*record)->cached_sizes.end()) return video::not_found_response();
    folder = (*record)->cache->folder;
    recorded = found->second;
  }
  auto file = open_media_file(folder / name, UINT64_MAX);
  // The size recorded in the cache takes the place of an upper limit here: a file that has become
  // shorter or longer since then is treated as missing.
  if (!file || file->size() != recorded) return video::not_found_response();
  return ranged_answer(request, *file, *mime, parse_byte_range(header_value(request, "Range"), file->size()), 404);
}

LocalResponse serve_opened_file(const LocalStates& states, const LocalRequest& request, const std::string& id,
                                const std::string& file_name) {
  if (states.images == nullptr) return video::not_found_response();
  auto entry = find_local_image(*states.images, id);
  if (!entry) return video::not_found_response();
  // The extension in the URL must be the registered one, so an entry stored as jpg isn't served as
  // image.png. The name list in serve_local_protocol ties each extension to "image" or "video", so
  // this comparison settles that word too.
  if (file_name.substr(file_name.find('.') + 1) != entry->extension) return video::not_found_response();
  auto file = open_media_file(entry->path, limit_for(entry->is_video));
  if (!file) return standard(415);
  // The path is opened anew for each request, so the signature is tested again on this descriptor.
  // A file shorter than 12 bytes is tested with what it has.
  auto head = read_exact_at(*file, 0, std::min<std::uint64_t>(file->size(), 12));
  if (!head || !media_signature_matches(*head, entry->mime_type)) return standard(415);

  auto range = parse_byte_range(header_value(request, "Range"), file->size());
  // A missing range and an unusable one look alike here. For a video, HEAD reports the full size
  // with 200, and GET gets 416 with that size, so that the player can ask again with a range. An
  // image falls through and is sent whole with 200.
  if (!range && entry->is_video) {
    if (request.method == "HEAD") return video::local_protocol_response(200, entry->mime_type, {}, file->size());
    auto response = video::local_protocol_response(416, kPlainText, {}, 0);
    response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", file->size()));
    return response;
  }
  // Bodies do not grow with the file: a long video range is cut, and the media stack asks on.
  if (range && entry->is_video && range->end - range->start + 1 > kMaxVideoRangeBytes) {
    // A cut range of N bytes ends at start + N - 1. Content-Range then carries the shortened end
    // beside the full file size, which tells the player where to continue.
    range->end = range->start + kMaxVideoRangeBytes - 1;
  }
  return ranged_answer(request, *file, entry->mime_type, range, 415);
}

}  // namespace

bool is_allowed_media_origin(std::string_view origin) {
  if (origin == config::kShellOrigin) return true;
  auto url = Url::parse(origin);
  return url && url->path() == "/" && !url->query() && tabs::is_product_url(*url) && url->origin() == origin;
}

std::optional<std::string_view> mime_type_for_extension(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  if (extension == "mp4") return "video/mp4";
  if (extension == "webp") return "image/webp";
  return std::nullopt;
}

// For a size of 1000, "bytes=0-99" gives 0 to 99, "bytes=900-" gives 900 to 999, "bytes=-200"
// gives 800 to 999, and "bytes=500-2000" is clipped to 500 to 999. "bytes=1000-" starts past the
// last byte and gives nothing, as does a reversed range such as "bytes=9-5".
std::optional<ByteRange> parse_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || size == 0) return std::nullopt;
  std::string_view value = *header;
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F); })) {
    return std::nullopt;
  }
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; })) {
    return std::nullopt;
  }
  if (value.size() < 6 || !value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  // Just the first range of a list is honoured: "bytes=0-9,20-29" is handled as 0 to 9.
  value = trim(value.substr(0, value.find(',')));
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = value.substr(0, dash);
  const auto second = value.substr(dash + 1);
  if (!first.empty()) {
    auto start = range_number(first);
    if (!start || *start >= size) return std::nullopt;
    std::uint64_t end = size - 1;
    if (!second.empty()) {
      auto last = range_number(second);
      if (!last) return std::nullopt;
      end = std::min(*last, size - 1);
    }
    if (end < *start) return std::nullopt;
    return ByteRange{*start, end};
  }
  auto suffix = range_number(second);
  if (!suffix || *suffix == 0) return std::nullopt;
  // A suffix longer than the file means the whole file, and the comparison keeps the subtraction
  // from wrapping below zero.
  return ByteRange{*suffix <= size ? size - *suffix : 0, size - 1};
}

LocalResponse serve_local_protocol(const LocalStates& states, const LocalRequest& request) {
  if (!video::is_local_scheme_label(request.label)) return standard(403);
  if (request.method != "GET" && request.method != "HEAD") return standard(405);
  const auto origin = header_value(request, "Origin");
  if (origin && !is_allowed_media_origin(*origin)) return standard(403);

  // The routes are wrapped in a lambda so that each of their early returns still passes through
  // the origin step below.
  LocalResponse response = [&]() -> LocalResponse {
    // Frame addresses are tried first, because route_segments would accept or refuse them by its
    // own rules.
    if (video::parse_frame_address(request.uri)) {
      if (states.frames == nullptr) return video::frame_not_found_response();
      return video::serve_local_protocol(*states.frames, request.label, request.method, request.uri);
    }
    auto segments = route_segments(request.uri);
    if (!segments) return video::not_found_response();
    const auto& [first, second] = *segments;
    if (first == "onboarding" && is_hero_name(second)) return serve_hero(states, request, second);
    static constexpr std::array kOpenedNames{"image.jpg", "image.png", "image.webp",
                                             "video.mp4", "video.mov", "video.webm"};
    // Case is folded for opened files, so "IMAGE.JPG" is found, whereas the onboarding name above
    // has to match exactly.
    const std::string name = lower_ascii(second);
    if (is_uuid_text(first) && std::find(kOpenedNames.begin(), kOpenedNames.end(), name) != kOpenedNames.end()) {
      return serve_opened_file(states, request, first, name);
    }
    return video::not_found_response();
  }();
  if (origin) {
    for (auto& [key, value] : response.headers) {
      // Narrows a header that the response already has to the origin just checked. A response
      // without that header doesn't gain one.
      if (key == "Access-Control-Allow-Origin") value = std::string(*origin);
    }
  }
  return response;
}

// ---------------------------------------------------------------------------
// The pool

// Jobs run on the runtime's blocking pool, at most `worker_limit` at a time: each
// runner takes jobs until the queue is empty. A job that throws is reported as a panic
// and failed through its `failed`; the runner goes on with the next.
struct LocalProtocolPool::Shared {
  struct Job {
    std::function<void()> run;
    std::function<void(std::string_view)> failed;
  };
  std::mutex mutex;
  std::deque<Job> jobs;
  std::size_t worker_limit = 0;
  std::size_t queue_limit = 0;
  // Counts runners from the moment they are submitted to the runtime, including those that haven't
  // started yet.
  std::size_t running = 0;
  std::size_t most_running = 0;
  bool stopping = false;

  static void run(const std::shared_ptr<Shared>& shared) {
    while (true) {
      Job job;
      {
        std::lock_guard lock(shared->mutex);
        // The check for an empty queue and the decrement must share one lock. If they were
        // separate, try_submit could add a job in between, still count this runner as available,
        // and leave the job with nobody to run it.
        if (shared->jobs.empty()) {
          --shared->running;
          return;
        }
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
      }
      try {
        // Runs without the lock, so other runners and submitters go on while a file is being read.
        job.run();
      } catch (...) {
        const std::string what = threads::describe_current_exception();
        threads::report_panic("local scheme request: " + what);
        if (job.failed) {
          try {
            job.failed(what);
          } catch (...) {
            threads::report_panic("local scheme failure answer: " + threads::describe_current_exception());
          }
        }
      }
    }
  }
};

LocalProtocolPool::LocalProtocolPool(std::size_t workers, std::size_t queue_limit)
    : shared_(std::make_shared<Shared>()) {
  // At least one worker, because with a limit of zero jobs would be queued and no runner ever
  // started.
  shared_->worker_limit = std::max<std::size_t>(workers, 1);
  shared_->queue_limit = queue_limit;
}

// Doesn't wait for running jobs; it just makes later submissions fail.
LocalProtocolPool::~LocalProtocolPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;  // queued jobs still run; the runners own the shared part
}

// False means that neither function will be called, so the caller has to answer the request
// itself. The limit counts waiting jobs, not running ones, and a limit of zero refuses everything.
bool LocalProtocolPool::try_submit(std::function<void()> job, std::function<void(std::string_view)> failed) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || shared_->jobs.size() >= shared_->queue_limit) return false;
    shared_->jobs.push_back(Shared::Job{std::move(job), std::move(failed)});
    if (shared_->running >= shared_->worker_limit) return true;  // a runner takes it
    // Counted before the lock is released and before the runner exists, so two submissions at the
    // same time can't both take the last free place.
    ++shared_->running;
    shared_->most_running = std::max(shared_->most_running, shared_->running);
  }
  (void)runtime::global().spawn_blocking([shared = shared_] { Shared::run(shared); });
  return true;
}

// Gives the highest number of runners counted at one time, not the current number.
std::size_t LocalProtocolPool::started_workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->most_running;
}

bool LocalProtocolPool::idle() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->jobs.empty() && shared_->running == 0;
}

framework::SchemeHandler local_scheme_handler(std::shared_ptr<LocalProtocolPool> pool) {
  return [pool](framework::App& app, platform::SchemeRequest request, platform::SchemeResponder responder) {
    auto answer = [app, request = std::move(request), responder]() {
      // The states are looked up when the job runs, not when the request arrives. One that isn't
      // registered is null, and its route then answers not found.
      LocalStates states{app.try_state<LocalImageOpenState>(), app.try_state<video::FrameSessionState>(),
                         app.try_state<onboarding::OnboardingHeroesState>()};
      LocalRequest local{request.webview_label, request.method, request.url, request.headers};
      auto response = serve_local_protocol(states, local);
      responder(platform::SchemeResponse{response.status, std::move(response.headers),
                                         platform::Bytes(response.body.begin(), response.body.end())});
    };
    // A request whose answer threw is answered 500; the pool goes on.
    auto failed = [responder](std::string_view) {
      auto broken = standard(500);
      responder(platform::SchemeResponse{broken.status, std::move(broken.headers), {}});
    };
    // The pool receives copies of both functions, and each holds its own copy of the responder, so
    // the 503 below can still be sent after a refusal.
    if (pool->try_submit(answer, failed)) return;
    auto busy = standard(503);
    responder(platform::SchemeResponse{busy.status, std::move(busy.headers), {}});
  };
}

}  // namespace tessaran::local_media
