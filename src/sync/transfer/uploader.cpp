/*
 * Carries one local file or byte string through the upload exchange: ask for a presigned URL, PUT
 * the bytes, verify them, make the creation, then file it into its folder. upload_local_file
 * drives these steps as a coroutine and hands the blocking calls to a pool, while the waits
 * between tries are timers. Images get their creation in the answer to a request; videos are
 * posted and then looked up by family. The presign and the verify can each be started early, and
 * their answers are joined later. An error that is not retried ends the upload at that step.
 */
#include "sync/transfer/uploader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/clock_timer.h"
#include "base/log/log.h"
#include "base/piece_feed.h"
#include "base/utf8.h"
#include "product_api/product_api.h"
#include "sync/local/link_folder.h"
#include "sync/local/local_names.h"
#include "sync/transfer/transfer_services.h"

namespace tessaran::sync {
namespace {

using product_api::sync_fail;
using product_api::SyncError;
using product_api::SyncResult;

// Counts the tries after the first, so a step that stays rate limited runs six times. The two
// limits below count all tries instead.
constexpr int kRateLimitRetries = 5;
constexpr int kFamilyLookups = 4;
constexpr int kFilingAttempts = 3;

// Runs `step` again after a rate limit, waiting 1.5, 3, 6, 12 and 20 s (+ jitter).
template <class Step>
asio::awaitable<std::invoke_result_t<Step&>> with_backoff(Step step) {
  // A success, an error other than a rate limit, and the last rate limit are all handed back
  // unchanged.
  for (int n = 0;; ++n) {
    auto result = co_await on_upload_pool(step, UploadTask::Request);
    if (result || result.error().kind() != SyncError::Kind::RateLimited || n >= kRateLimitRetries) co_return result;
    // The doubling gives 24 s at n = 4, which the cap cuts to 20 s.
    const auto wait = std::min(std::chrono::milliseconds(1500) * (1 << n), std::chrono::milliseconds(20'000));
    co_await wait_with_jitter(wait);
  }
}

// High half of the byte first, in lower case: 0xAF becomes "af". The decided digest is compared as
// text, so it has to be written the same way.
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

// The file goes out as curl asks for it, 64 KiB at a time, and is hashed on the way, on a
// thread beside the transfer's; what was sent is then held to what the upload was decided on.
// `on_answered` runs once the server took the whole body, before the digest of what was sent
// is finished and held to the decided one: what waits on the server's side can start then.
SyncResult<void> put_file(const http::Client& client, const UploadFile& file, const std::string& upload_url,
                          const std::string& mime_type, const std::function<bool(const http::Progress&)>& on_progress,
                          const std::function<void()>& on_answered) {
  fs::FileSystem& files = file.files != nullptr ? *file.files : fs::real_file_system();
  const std::string shown = utf8::to_valid_lossy(file.path.string());
  // Never through a link: its target may lie outside the synced folder.
  auto opened = file.link_folder.empty() ? files.open(file.path, fs::OpenMode{O_RDONLY | O_NOFOLLOW})
                                         : open_below(file.link_folder, file.path, fs::OpenMode::read(), files);
  if (!opened) {
    return sync_fail(SyncError::io(fmt::format("{}{}: {}", kUnreadableWhileSent, shown, opened.error().message())));
  }
  // Declared before the hasher, whose thread writes into it: locals are destroyed in reverse
  // order, so the context outlives the feed on every return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return sync_fail(SyncError::io("SHA-256 unavailable"));
  }
  std::unique_ptr<PieceFeed> hasher;
  // An empty decided digest means there is nothing to compare with, so no thread is started and
  // the file is sent unhashed.
  if (!file.sha256.empty()) {
    auto started = PieceFeed::start(
        "upload-digest", [&](std::string_view piece) { EVP_DigestUpdate(digest.get(), piece.data(), piece.size()); });
    if (!started)
      return sync_fail(SyncError::io(fmt::format("could not start the upload's digest: {}", started.error())));
    hasher = std::move(*started);
  }
  // These three are written by the body's callback during the PUT and read after it returns, to
  // tell a local failure from one of the transfer.
  std::uint64_t sent = 0;
  bool ended_early = false;
  std::string read_error;
  // The length is fixed at the decided size, and no more than that is read even if the file has
  // grown. With 100,000 bytes and a 65,536-byte buffer, full reads take 65,536, then the 34,464
  // left, and the next call returns 0 as the end.
  http::StreamBody body{file.size, [&](char* buffer, std::size_t size) -> tl::expected<std::size_t, std::string> {
                          const std::uint64_t left = file.size - sent;
                          if (left == 0) return std::size_t{0};
                          fs::Outcome<std::size_t> got = 0;
                          try {
                            got = files.read(*opened, buffer,
                                             static_cast<std::size_t>(std::min<std::uint64_t>(size, left)));
                          } catch (const std::exception& error) {
                            // Ends the PUT as a failed read would: the upload names the read.
                            read_error = error.what();
                            return tl::unexpected(read_error);
                          }
                          if (!got) {
                            read_error = got.error().message();
                            return tl::unexpected(read_error);
                          }
                          // The file ended before the decided size, so the announced length can't
                          // be met and the transfer is broken off.
                          if (*got == 0) {
                            ended_early = true;
                            return tl::unexpected(std::string(kChangedWhileSent));
                          }
                          // Pieces are pushed in the order they are read, since the digest depends
                          // on it.
                          if (hasher) hasher->push(std::string_view(buffer, *got));
                          sent += *got;
                          return *got;
                        }};
  auto put = product_api::put_presigned_body(client, std::move(body), upload_url, mime_type,
                                             product_api::PutSnippet::First300, on_progress);
  if (put && on_answered) on_answered();
  // The feed has to be finished before the digest is finalised below, because its thread updates
  // the same context. This is done after a failed PUT as well.
  if (hasher) hasher->finish();
  // The local causes are checked before the PUT's own result: breaking off the body makes the PUT
  // fail too, and its error would hide the reason.
  if (ended_early) return sync_fail(SyncError::io(std::string(kChangedWhileSent)));
  if (!read_error.empty()) {
    return sync_fail(SyncError::io(fmt::format("{}{}: {}", kUnreadableWhileSent, shown, read_error)));
  }
  if (!put || !hasher) return put;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), out, &length);
  // Catches a file rewritten at the same or a greater length, which the size check can't see. The
  // upload fails here although the server took the body.
  if (hex_of(out, length) != file.sha256) return sync_fail(SyncError::io(std::string(kChangedWhileSent)));
  return {};
}

}  // namespace

// Takes the nanoseconds within the current second modulo 250, so the result is 0 to 249 ms:
// 123,456,789 gives 39. A clock set before 1970 gives 0, which keeps the remainder from being
// negative.
std::chrono::milliseconds upload_jitter() {
  const auto since_epoch = clock().now_system().time_since_epoch();
  if (since_epoch.count() < 0) return std::chrono::milliseconds(0);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return std::chrono::milliseconds(nanos % 250);
}

asio::awaitable<void> wait_with_jitter(std::chrono::milliseconds duration) {
  co_await runtime::sleep_by_clock(duration + upload_jitter());
}

// Unlike with_backoff, this tries again after any error but an expired session, and gives the last
// error back once the attempts are used up or the API is stopped. The folder reference is taken by
// value so that the coroutine owns it across its waits.
asio::awaitable<SyncResult<void>> file_upload_into_folder(const TransferContext& context, std::string folder_reference,
                                                          std::int64_t creation_id) {
  auto move = [&] { return product_api::move_creations_to_folder(context.api, folder_reference, {creation_id}); };
  for (int attempt = 1;; ++attempt) {
    auto moved = co_await on_upload_pool(move, UploadTask::Request);
    if (moved) co_return SyncResult<void>();
    if (moved.error().kind() == SyncError::Kind::SessionExpired || attempt == kFilingAttempts ||
        context.api.stopped()) {
      co_return moved;
    }
    log::warn(kUploaderLogTarget, "sync: move-to attempt {} of {} failed for creation {}: {}", attempt, kFilingAttempts,
              creation_id, product_api::sync_error_message(moved.error()));
    // With three attempts there are two waits, 800 ms and 1,600 ms plus jitter; the 10 s cap would
    // matter only with more attempts.
    co_await wait_with_jitter(
        std::min(std::chrono::milliseconds(800) * (1 << (attempt - 1)), std::chrono::milliseconds(10'000)));
  }
}

SyncResult<http::Client> uploader_http_client() {
  auto client = product_api::upload_http_client();
  if (!client) return sync_fail(SyncError::api(fmt::format("request failed: {}", client.error().text())));
  return std::move(*client);
}

// Builds the request without sending it. The cookie is asked for the parsed URL; without a cookie
// source the header goes out empty, while a source that fails ends the upload with its error.
SyncResult<http::Request> video_upload_request(const TransferContext& context, std::string_view family,
                                               std::string_view file_name, std::string_view temporal_path) {
  const std::string endpoint = product_api::product_home_url() + "/api/video/upload/video";
  auto url = Url::parse(endpoint);
  if (!url) return sync_fail(SyncError::api(fmt::format("invalid video upload URL: {}", url.error())));
  std::string cookie;
  if (context.api.cookie_header) {
    auto header = context.api.cookie_header(*url);
    if (!header) return sync_fail(SyncError::api(std::move(header.error())));
    cookie = std::move(*header);
  }
  // preventCreation is the text "false", not a JSON boolean.
  const nlohmann::json body{
      {"family", family}, {"original_name", file_name}, {"preventCreation", "false"}, {"temporal_path", temporal_path}};
  http::Request request;
  request.method = "POST";
  request.url = url->href();
  request.headers = http::Headers{{"Accept", "application/json"},
                                  {"Cookie", cookie},
                                  {"Content-Type", "application/json"},
                                  {"Referer", product_api::product_home_url()},
                                  {"User-Agent", shell_user_agent(context.user_agent, false)}};
  // dump throws on text that is not valid UTF-8, so the names have to be valid before they get
  // here.
  request.body = body.dump();
  // Lets a stop of the API break off the request while it is under way.
  request.on_progress = context.api.cancel_on_stop();
  return request;
}

SyncResult<void> send_video_upload_request(const TransferContext& context, std::string_view family,
                                           std::string_view file_name, std::string_view temporal_path) {
  auto request = video_upload_request(context, family, file_name, temporal_path);
  if (!request) return sync_fail(std::move(request.error()));
  auto client = uploader_http_client();
  if (!client) return sync_fail(std::move(client.error()));
  return send_video_upload_on(*client, *request);
}

// Sorts the answer into the kinds the callers act on: with_backoff waits and tries again on a rate
// limit, and other errors end the upload. A 2xx status is enough, and its body is not looked at.
SyncResult<void> send_video_upload_on(const http::Client& client, const http::Request& request) {
  auto response = client.send(request);
  if (!response) {
    // The response began but its body could not be read, so the message differs from that of a
    // request that failed outright.
    if (response.error().kind() == http::ErrorKind::Body) {
      return sync_fail(
          SyncError::api(fmt::format("could not read video upload response: {}", response.error().text())));
    }
    return sync_fail(SyncError::api(fmt::format("video upload request failed: {}", response.error().describe())));
  }
  if (response->status >= 200 && response->status <= 299) return {};
  if (response->status == 401 || response->status == 419) return sync_fail(SyncError::session_expired());
  if (response->status == 429) return sync_fail(SyncError::rate_limited());
  const std::string text = utf8::to_valid_lossy(response->body);
  return sync_fail(SyncError::api(fmt::format("HTTP {}: {}", response->status, log_excerpt(text, 300))));
}

// Gives nothing on a thread without a runtime; the upload then asks for its presign in the usual
// way.
std::optional<EarlyPresign> start_early_presign(const TransferContext& context, std::string mime_type) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (rt == nullptr) return std::nullopt;
  // The task owns copies of the API and the type, so it may outlive the caller's context. The type
  // is copied here before it is moved into the result below.
  auto answer = rt->spawn_blocking([api = context.api, mime_type] {
    return product_api::presign_upload(api, std::optional<std::string>(mime_type));
  });
  return EarlyPresign{std::move(mime_type), std::move(answer)};
}

// The request is taken by value and lives in the coroutine's frame, because the steps below refer
// to it while they run on the pool.
asio::awaitable<SyncResult<std::string>> upload_local_file(const TransferContext& context, UploadRequest request) {
  auto presign_step = [&] { return product_api::presign_upload(context.api, request.mime_type); };
  std::optional<SyncResult<product_api::Presign>> early;
  // A presign asked for under another MIME type is not used, since the PUT sends the request's
  // type.
  if (request.early_presign && request.early_presign->mime_type == request.mime_type) {
    auto joined = co_await request.early_presign->answer.join();
    if (joined && *joined) early = std::move(*joined);
  }
  // A failed early presign is asked again with the waits of a rate limit.
  if (!early) early = co_await with_backoff(presign_step);
  // A reference into early, which the later steps also read through for the path.
  auto& presign = *early;
  if (!presign) co_return sync_fail(std::move(presign.error()));

  // The verify is asked as soon as the server answered the PUT, while the digest of what
  // was sent is finished; nothing is made before both hold.
  runtime::Runtime* rt = runtime::Runtime::current();
  // Set from the pool thread inside the PUT step and read only after that step was awaited, so the
  // two never touch it at once.
  std::optional<runtime::JoinHandle<SyncResult<bool>>> early_verify;
  // The runtime was looked up in the coroutine, as this runs on the pool. The task copies the path
  // because the upload can still fail on its digest and end while the verify is running.
  auto start_verify = [&] {
    if (rt == nullptr) return;
    early_verify.emplace(rt->spawn_blocking(
        [api = context.api, path = presign->path] { return product_api::verify_upload(api, path); }));
  };
  // One PUT, never retried: a 429 here ends the upload.
  auto put_step = [&]() -> SyncResult<void> {
    auto client = uploader_http_client();
    if (!client) return sync_fail(std::move(client.error()));
    // Only a file is hashed while it is sent and has its verify started early. Bytes held in
    // memory are moved into the body, so this step can't run a second time.
    if (const auto* file = std::get_if<UploadFile>(&request.bytes)) {
      return put_file(*client, *file, presign->upload_url, request.mime_type, context.api.cancel_on_stop(),
                      start_verify);
    }
    return product_api::put_presigned_body(*client, http::Body(std::move(std::get<std::string>(request.bytes))),
                                           presign->upload_url, request.mime_type, product_api::PutSnippet::First300,
                                           context.api.cancel_on_stop());
  };
  auto put = co_await on_upload_pool(put_step, UploadTask::FileRead);
  // Covers a digest that didn't match too: nothing is created then, whatever an early verify
  // answers.
  if (!put) co_return sync_fail(std::move(put.error()));

  auto verify_step = [&] { return product_api::verify_upload(context.api, presign->path); };
  std::optional<SyncResult<bool>> answered;
  if (early_verify) {
    auto joined = co_await early_verify->join();
    // A rate limit goes through the waits below, as a verify asked now would.
    if (joined && (*joined || joined->error().kind() != SyncError::Kind::RateLimited)) answered = std::move(*joined);
  }
  if (!answered) answered = co_await with_backoff(verify_step);
  auto& verified = *answered;
  if (!verified) co_return sync_fail(std::move(verified.error()));
  // A clear "no" from the server is final and isn't asked again.
  if (!*verified) co_return sync_fail(SyncError::api("temporal upload could not be verified in the bucket"));

  std::optional<product_api::Creation> creation;
  const char* kind_word = request.kind == UploadKind::Image ? "image" : "video";
  // The image request answers with the creation itself. The video request reports only success, so
  // its creation has to be found through the family, which may take a few lookups.
  if (request.kind == UploadKind::Image) {
    auto create_step = [&] {
      return product_api::create_upload_creation(context.api, request.folder_reference, presign->path, request.family,
                                                 request.name);
    };
    auto created = co_await with_backoff(create_step);
    if (!created) co_return sync_fail(std::move(created.error()));
    creation = std::move(*created);
  } else {
    auto send_step = [&] {
      return send_video_upload_request(context, request.family, request.file_name, presign->path);
    };
    auto sent = co_await with_backoff(send_step);
    if (!sent) co_return sync_fail(std::move(sent.error()));
    auto lookup = [&] { return product_api::find_family_creations(context.api, request.family); };
    // At most four lookups with three waits between them. A creation that is not there yet and a
    // rate limit lead to another try; any other error ends the upload.
    for (int tries = 1;; ++tries) {
      auto found = co_await on_upload_pool(lookup, UploadTask::Request);
      if (found && *found) {
        creation = std::move(**found);
        break;
      }
      if (!found && found.error().kind() != SyncError::Kind::RateLimited) co_return sync_fail(std::move(found.error()));
      // On the last try a rate limit is reported as such, and an empty answer as a creation that
      // did not appear.
      if (tries >= kFamilyLookups || context.api.stopped()) {
        if (!found) co_return sync_fail(std::move(found.error()));
        co_return sync_fail(
            SyncError::api(fmt::format("creation for family {} did not appear after upload", request.family)));
      }
      // An empty answer waits 400 ms and a rate limit 800 ms, plus jitter; the wait does not grow.
      co_await wait_with_jitter(std::chrono::milliseconds(found ? 400 : 800));
    }
  }

  // Both are needed: the numeric id to file the creation into the folder, the identifier as the
  // result for the caller.
  const auto id = creation->id ? json_value_as_i64(*creation->id) : std::nullopt;
  if (!id) co_return sync_fail(SyncError::api(fmt::format("created {} creation has no numeric id", kind_word)));
  if (!creation->identifier) {
    co_return sync_fail(SyncError::api(fmt::format("created {} creation has no identifier", kind_word)));
  }
  // Called before the filing, so the caller learns the identifier even if the filing then fails.
  if (request.on_created) request.on_created(*creation->identifier);
  // Images are filed here as well, though their create request already named the folder. A failure
  // makes the whole upload fail while the creation exists.
  auto filed = co_await file_upload_into_folder(context, request.folder_reference, *id);
  if (!filed) co_return sync_fail(std::move(filed.error()));
  co_return std::move(*creation->identifier);
}

// Drops only the last extension: "trip.tar.gz" gives "trip.tar", and ".env" stays whole because a
// leading dot starts no extension. Bytes that aren't valid UTF-8 are replaced, which keeps the
// name fit for JSON.
std::string upload_creation_name(const std::filesystem::path& path) {
  const std::filesystem::path stem = path.filename().stem();
  if (stem.empty() || stem == "." || stem == "..") return file_name_text(path);
  return utf8::to_valid_lossy(stem.string());
}

// A random UUID in lower case. The buffer holds 36 characters and the closing NUL, which is left
// out of the result.
std::string new_family_text() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

// Checks the form only and drops the parsed value. The copy supplies the closing NUL that
// uuid_parse needs and a string_view may lack.
Result<void> parse_family_text(std::string_view text) {
  uuid_t id;
  const std::string copy(text);
  if (copy.size() != 36 || uuid_parse(copy.c_str(), id) != 0) return fail(std::string("invalid UUID text"));
  return {};
}

}  // namespace tessaran::sync
