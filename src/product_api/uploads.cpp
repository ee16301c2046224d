/*
 * Turns the steps of an upload into single blocking HTTP exchanges and reports their failures as
 * SyncError. The API steps share post_api, which resolves a path and sends JSON with a cap on the
 * answer's size; the bytes themselves go to the presigned URL on a separate client that gets
 * nothing from the ApiContext. A caller presigns, PUTs, verifies and then creates: the path from
 * the presign answer is what verify_upload and create_upload_creation name, while upload_url
 * serves the PUT alone. The upload client is built once and shared by later calls.
 */
#include "product_api/uploads.h"

#include <chrono>
#include <new>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/log/secrets.h"
#include "base/strict_json.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace tessaran::product_api {
namespace {

namespace sj = strict_json;

constexpr std::size_t kMaxUploadAnswerBytes = 1024 * 1024;

// The order of the fields matters: the callback in read_presign gets the index, 0 for upload_url
// and 1 for path.
const sj::Shape kPresignShape{"struct Presign", {{"upload_url"}, {"path"}}, sj::UnknownKeys::Ignore};

// Sends POST unless told otherwise; the folder move passes PUT. A path that api_url refuses comes
// back as its error, before any request is made.
SyncResult<std::string> post_api(const ApiContext& context, std::string_view path, const ApiHeaderList& extra,
                                 const nlohmann::json& body, std::string_view method = "POST") {
  auto url = api_url(path);
  if (!url) return sync_fail(std::move(url.error()));
  // Presigns, checks and filings answer with one small record.
  return sync_api_request(context, method, *url, extra, body, kMaxUploadAnswerBytes);
}

}  // namespace

// Both optionals are dereferenced at the end without a further test, which relies on read_struct
// failing when a field is absent. finish() then refuses text after the value.
Result<Presign> read_presign(std::string_view text) {
  sj::Reader reader = sj::Reader::from_text(text);
  std::optional<std::string> upload_url;
  std::optional<std::string> path;
  auto ok = sj::read_struct(reader, kPresignShape, [&](std::size_t field) -> sj::Status {
    if (field == 0) return sj::assign(upload_url, reader.read_string());
    return sj::assign(path, reader.read_string());
  });
  if (ok) ok = reader.finish();
  if (!ok) return fail(ok.error().to_string());
  // Done before the URL leaves this function, so the log knows its signature before a caller can
  // log anything about it.
  log::register_url_signatures(*upload_url);
  return Presign{std::move(*upload_url), std::move(*path)};
}

SyncResult<Presign> presign_upload(const ApiContext& context, const std::optional<std::string>& mime_type) {
  nlohmann::json body = nlohmann::json::object();
  // Without a type the key is left out, not sent as null.
  if (mime_type) body["mime_type"] = *mime_type;
  auto answer = post_api(context, "/temporal-upload-url", {}, body);
  if (!answer) return sync_fail(std::move(answer.error()));
  auto presign = read_presign(*answer);
  // An error of the exchange keeps its own kind above; an answer that arrives but does not parse
  // becomes Api.
  if (!presign) return sync_fail(SyncError::api(fmt::format("could not parse API response: {}", presign.error())));
  return std::move(*presign);
}

SyncResult<void> put_presigned_bytes(const http::Client& client, std::string bytes, std::string_view upload_url,
                                     std::string_view content_type, PutSnippet snippet) {
  return put_presigned_body(client, http::Body(std::move(bytes)), upload_url, content_type, snippet);
}

// Sends one request and sorts its status: 429 becomes RateLimited, so callers can tell it by kind,
// 200 to 299 is success, and the rest is an Api error with an excerpt of the answer.
SyncResult<void> put_presigned_body(const http::Client& client, http::Body body, std::string_view upload_url,
                                    std::string_view content_type, PutSnippet snippet,
                                    std::function<bool(const http::Progress&)> on_progress) {
  auto parsed = Url::parse(upload_url);
  if (!parsed) return sync_fail(SyncError::api(fmt::format("upload PUT failed: {}", parsed.error())));
  // The URL comes from an answer: anything but https could write a local file or send the bytes in clear.
  if (parsed->scheme() != "https") {
    return sync_fail(SyncError::api("upload PUT failed: the upload URL is not an https URL"));
  }
  http::Request request;
  request.method = "PUT";
  // Built from the parsed URL, so the scheme checked above belongs to the very URL that is sent.
  request.url = parsed->href();
  request.headers = http::Headers{{"Content-Type", std::string(content_type)}};
  request.body = std::move(body);
  request.on_progress = std::move(on_progress);
  auto response = client.send(request);
  if (!response) {
    // text() never holds the URL, so the signature stays out of error rows.
    return sync_fail(SyncError::api(fmt::format("upload PUT failed: {}", response.error().text())));
  }
  if (response->status == 429) return sync_fail(SyncError::rate_limited());
  if (response->status >= 200 && response->status <= 299) return {};
  // An error body may hold any bytes; the excerpt has to be valid UTF-8 to go into the error text.
  const std::string text = utf8::to_valid_lossy(response->body);
  const std::string shown = snippet == PutSnippet::ErrorBodySnippet ? error_body_snippet(text) : log_excerpt(text, 300);
  return sync_fail(SyncError::api(fmt::format("upload PUT failed with HTTP {}: {}", response->status, shown)));
}

// The function-local static is built by the first call, and other threads arriving meanwhile wait
// for it. A failed build is kept too, so later calls return the same error without trying again.
http::HttpResult<http::Client> upload_http_client() {
  static const http::HttpResult<http::Client> built = [] {
    http::ClientConfig config;
    config.connect_timeout = std::chrono::seconds(10);
    config.total_timeout = std::chrono::seconds(300);
    // A 3xx answer ends up as a failed PUT, so the bytes go to no host but the one in the
    // presigned URL.
    config.redirect = http::RedirectPolicy::none();
    config.https_only = true;
    return http::Client::build(std::move(config));
  }();
  return built;
}

SyncResult<http::Client> presigned_upload_client() {
  auto client = upload_http_client();
  if (!client) return sync_fail(SyncError::api(fmt::format("upload PUT failed: {}", client.error().text())));
  // `client` is this call's own copy, so moving out of it leaves the shared one intact.
  return std::move(*client);
}

SyncResult<void> upload_to_presigned_url(std::string bytes, std::string_view upload_url,
                                         std::string_view content_type) {
  auto client = presigned_upload_client();
  if (!client) return sync_fail(std::move(client.error()));
  return put_presigned_bytes(*client, std::move(bytes), upload_url, content_type, PutSnippet::ErrorBodySnippet);
}

// An error means the exchange or the parse failed; false means the answer does not confirm the
// upload. {"exists": "true"}, {"exists": 1} and [] all give false.
SyncResult<bool> verify_upload(const ApiContext& context, std::string_view temporal_path) {
  auto answer = post_api(context, "/temporal-upload-url/verify", {}, nlohmann::json{{"path", temporal_path}});
  if (!answer) return sync_fail(std::move(answer.error()));
  auto value = parse_api_json(*answer);
  if (!value) return sync_fail(std::move(value.error()));
  if (!value->is_object()) return false;
  auto exists = value->find("exists");
  if (exists == value->end() || !exists->is_boolean()) return false;
  return exists->get<bool>();
}

SyncResult<Creation> create_upload_creation(const ApiContext& context, std::string_view folder_reference,
                                            std::string_view temporal_path, std::string_view family,
                                            std::string_view name) {
  // The double braces around "name" make an object, {"name": ...}; with single ones the JSON
  // library would build an array of two strings.
  const nlohmann::json body{
      {"family", family}, {"metadata", {{"name", name}}}, {"temporal_path", temporal_path}, {"tool", "upload"}};
  auto answer = post_api(context, "/creations", {{"X-Folder-Reference", std::string(folder_reference)}}, body);
  if (!answer) return sync_fail(std::move(answer.error()));
  auto creation = read_creation(*answer);
  // The service has already answered here, so this error does not mean that no creation was made.
  if (!creation) return sync_fail(SyncError::api(fmt::format("could not parse API response: {}", creation.error())));
  return std::move(*creation);
}

// The answer's body is dropped. An empty `ids` is still sent, as an empty array.
SyncResult<void> move_creations_to_folder(const ApiContext& context, std::string_view folder_reference,
                                          const std::vector<std::int64_t>& ids) {
  auto path = api_path_with_reference("/projects/bulk/folders/{}/move-to", folder_reference);
  if (!path) return sync_fail(std::move(path.error()));
  auto answer = post_api(context, *path, {}, nlohmann::json{{"files_external_ids", ids}}, "PUT");
  if (!answer) return sync_fail(std::move(answer.error()));
  return {};
}

}  // namespace tessaran::product_api
