/*
 * Asks the API where a creation's original media can be fetched and sorts the answer into a URL
 * with its file extension, a reason to skip the file, or an error. Apart from that, it reports
 * finished downloads to the API: spawn_download_registration checks and copies what the report
 * needs, then a background task builds the body and sends it. The two paths share no state here,
 * and a failed report reaches only the log.
 */
#include "sync/transfer/creation_media.h"

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "product_api/product_api.h"
#include "sync/transfer/download_utils.h"

namespace tessaran::sync {
namespace {

using product_api::SyncError;
using product_api::SyncResult;
using Json = nlohmann::json;

// Tells an API answer from some other 403 or 404 body, such as an HTML page: only a keyed one may
// lead to a skip, while the rest ends in the generic error of creation_media_info.
bool is_keyed(const Json& body) { return body.is_object() && (body.contains("message") || body.contains("error")); }

// A missing key and a value that is not a string both give none. A string of white space gives an
// empty one, which is why the url is also tested for being empty.
std::optional<std::string> string_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return std::string(utf8::trim_white_space(it->get_ref<const std::string&>()));
}

std::optional<std::string> first_query_value(const FormPairs& pairs, std::string_view key) {
  for (const auto& [name, value] : pairs) {
    if (utf8::equals_ignore_ascii_case(name, key)) return value;
  }
  return std::nullopt;
}

std::string trim_quotes(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Names from the query go first, in the order download, filename, content disposition; one that
// gives no extension lets the next be tried. The URL's own text is the last resort, also when it
// does not parse, and an empty result means no extension was found.
std::string media_url_extension(std::string_view url) {
  if (auto parsed = Url::parse(url)) {
    const FormPairs pairs = parsed->query_pairs();
    std::vector<std::string> candidates;
    if (auto value = first_query_value(pairs, "download")) candidates.push_back(*value);
    if (auto value = first_query_value(pairs, "filename")) candidates.push_back(*value);
    if (auto value = first_query_value(pairs, "response-content-disposition")) {
      const std::size_t at = value->find("filename=");
      if (at != std::string::npos) {
        // 9 is the length of "filename=". From attachment; filename="a.png"; x=1 the part up to
        // the semicolon is taken and loses its quotes, giving a.png; without a semicolon the whole
        // rest is used.
        const std::string rest = value->substr(at + 9);
        candidates.push_back(trim_quotes(std::string_view(rest).substr(0, rest.find(';'))));
      }
    }
    for (const std::string& candidate : candidates) {
      if (auto extension = name_extension(candidate)) return *extension;
    }
  }
  return name_extension(url).value_or("");
}

SyncResult<MediaAnswer> creation_media_info(const TransferContext& context, std::string_view identifier) {
  auto path = product_api::api_path_with_reference("/creations/{}/media", identifier);
  if (!path) return product_api::sync_fail(std::move(path.error()));
  auto url = product_api::api_url(*path + "?redirect=1&format=original&download=1");
  if (!url) return product_api::sync_fail(std::move(url.error()));
  auto client = product_api::media_request_client();
  if (!client) return product_api::sync_fail(SyncError::api(fmt::format("request failed: {}", client.error())));
  auto response = product_api::send_api_request(context.api, *client, "GET", *url, {}, std::nullopt);
  if (!response) return product_api::sync_fail(std::move(response.error()));

  const int status = response->status;
  const std::string body_text = utf8::to_valid_lossy(response->body);
  const Json body = json_depth::parse_bounded<Json>(response->body);
  if (status >= 200 && status <= 299) {
    // A 2xx answer can still carry an error envelope, so this comes before the url is read, and
    // the envelope's status is the one reported.
    if (auto envelope = product_api::error_envelope_status(response->body)) {
      return product_api::sync_fail(product_api::api_status_error(*envelope, body_text));
    }
    if (auto media_url = string_member(body, "url"); media_url && !media_url->empty()) {
      return MediaInfo{*media_url, media_url_extension(*media_url)};
    }
    return product_api::sync_fail(
        SyncError::api(fmt::format("HTTP {}: the creation media response has no url", status)));
  }
  // These go through api_status_error with their own status, ahead of the skip rules, so none of
  // them is taken for a file to leave out.
  if (status == 401 || status == 419 || status == 429) {
    return product_api::sync_fail(product_api::api_status_error(static_cast<std::uint16_t>(status), body_text));
  }
  if (status == 403 && is_keyed(body)) {
    if (string_member(body, "error") == "download_ai_generated_content_disabled") {
      return Skipped{"downloading AI-generated content is disabled for this account"};
    }
    return Skipped{"you are not allowed to download this file"};
  }
  if (status == 404 && is_keyed(body)) {
    // Only a message that starts with this text makes the file a skip; text after it does not
    // matter. Another keyed 404 is an error, as the creation itself was not found.
    if (auto message = string_member(body, "message");
        message && message->starts_with("No downloadable media for this creation")) {
      return Skipped{"this creation has no downloadable file"};
    }
    return product_api::sync_fail(SyncError::api("HTTP 404: creation media not found"));
  }
  if (status == 422) return Skipped{"v1 only syncs image/video/audio/3D/design files"};
  return product_api::sync_fail(SyncError::api(fmt::format("HTTP {}: creation media request failed", status)));
}

std::optional<std::string> language_iso_code(std::string_view locale) {
  // pt_BR gives pt and EN gives en; with no separator the whole text is the head. An empty locale
  // or a three-letter code such as fil gives none, and the registration body then has no language
  // field.
  const std::string head = utf8::to_ascii_lowercase(locale.substr(0, locale.find_first_of("_-")));
  if (head.size() != 2) return std::nullopt;
  for (char c : head) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return head;
}

Json download_registration_body(std::int64_t creation_id, std::string_view extension, std::string_view tool,
                                const std::optional<std::string>& locale) {
  Json body = {{"creations", Json::array({creation_id})},
               {"download_source", "desktop_sync"},
               {"extension", std::string(extension)},
               {"tool", std::string(tool)}};
  if (locale) {
    if (auto code = language_iso_code(*locale)) body["language_iso_code"] = *code;
  }
  return body;
}

void register_creation_download(const TransferContext& context, std::int64_t creation_id, std::string extension,
                                std::string tool, std::string identifier) {
  // The locale callback may be unset, so it is tested before it is called.
  const std::optional<std::string> locale = context.locale ? context.locale() : std::nullopt;
  // Run on the spot so that a bad URL and a failed request end in the same single log line.
  auto sent = [&]() -> SyncResult<void> {
    auto url = product_api::api_url("/creations/download");
    if (!url) return product_api::sync_fail(std::move(url.error()));
    auto answer = product_api::sync_api_request(context.api, "POST", *url, {},
                                                download_registration_body(creation_id, extension, tool, locale));
    if (!answer) return product_api::sync_fail(std::move(answer.error()));
    return {};
  }();
  if (!sent) {
    log::warn(kMediaLogTarget, "sync: could not register the download of {}: {}", identifier,
              product_api::sync_error_message(sent.error()));
  }
}

void spawn_download_registration(const TransferContext& context, const product_api::FileItem& item,
                                 std::string_view extension) {
  // Without a numeric id and a tool there is nothing to register, and no task is started. A
  // missing identifier does not matter, as it only names the creation in the log.
  if (!item.creation || !item.creation->id || !item.creation->tool) return;
  const auto id = json_value_as_i64(*item.creation->id);
  if (!id) return;
  // Detached: nobody waits for it, and its failure is only logged.
  runtime::global().spawn_blocking([context, id = *id, extension = std::string(extension), tool = *item.creation->tool,
                                    identifier = item.creation->identifier.value_or("")]() mutable {
    register_creation_download(context, id, std::move(extension), std::move(tool), std::move(identifier));
  });
}

}  // namespace tessaran::sync
