/*
 * Answers requests for the shell's pages from Brotli-compressed data linked into the program.
 * serve_asset turns the request's URL into a key, has AssetProvider look it up and decompress it,
 * and falls back step by step to the shell document. An HTML page is then changed in a fixed
 * order: the document data goes in first, fresh nonces replace the placeholders next, and the same
 * nonces go into the policy header together with the script hashes.
 */
#include "config/assets.h"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/url/percent_encoding.h"
#include "base/url/url.h"

namespace tessaran::config {

namespace {

constexpr std::string_view kLogTarget = "tessaran::framework::protocol::assets";

// Streams through a 64 KiB buffer, because EmbeddedAsset does not record the decompressed size.
// Each pass offers the decoder the whole buffer again and continues only while it asks for more
// room; any other result ends the loop.
std::optional<AssetBytes> brotli_decompress(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  AssetBytes out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  // Starts as if output were pending, so that the decoder is called at least once, even for empty
  // input.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder has moved `next_out` behind the last byte it wrote, so only this pass's bytes
    // are appended.
    out.insert(out.end(), chunk.data(), next_out);
  }
  // Released before the result is judged, so both returns below leave no decoder state behind.
  BrotliDecoderDestroyInstance(state);
  // Truncated input ends in NEEDS_MORE_INPUT; bytes after the stream are corruption too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// A decimal nonce from the system's random generator.
std::optional<std::string> fresh_nonce() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) return std::nullopt;
  // Digits need no escaping, neither in an HTML attribute nor in the policy text.
  return std::to_string(value);
}

// Searches on behind the inserted text, so a `to` that contains `from` is not replaced again.
// `from` must not be empty: it would match at each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Appends `sources` to the end of `directive`'s value; a directive the policy lacks is
// added at the end, so the sources are never lost.
std::string add_sources(std::string policy, std::string_view directive, const std::vector<std::string>& sources) {
  if (sources.empty()) return policy;
  std::string joined;
  for (const auto& source : sources) joined += " " + source;
  size_t at = 0;
  while ((at = policy.find(directive, at)) != std::string::npos) {
    // A hit counts only as a whole word. Looking for `script-src` in `script-src-elem 'self';
    // script-src 'self'` passes over the first hit, because a `-` follows it, and takes the
    // second.
    const bool starts = at == 0 || policy[at - 1] == ' ' || policy[at - 1] == ';';
    const size_t after = at + directive.size();
    const bool ends = after == policy.size() || policy[after] == ' ' || policy[after] == ';';
    if (starts && ends) {
      // The directive's value ends at the next `;` or at the end of the policy. Adding
      // `'nonce-42'` to `style-src 'self'; img-src *` gives `style-src 'self' 'nonce-42'; img-src
      // *`.
      const size_t end = policy.find(';', after);
      policy.insert(end == std::string::npos ? policy.size() : end, joined);
      return policy;
    }
    at = after;
  }
  // Closes the last directive before a new one starts: `default-src 'self'` becomes `default-src
  // 'self'; style-src 'nonce-42';`. An empty policy gets no separator in front.
  if (!policy.empty() && policy.back() != ';') policy += ";";
  if (!policy.empty()) policy += " ";
  policy += fmt::format("{}{};", directive, joined);
  return policy;
}

// The length is checked before the bytes are compared, so a file shorter than the signature is no
// match and nothing is read past its end.
bool starts_with_bytes(const AssetBytes& bytes, size_t offset, std::string_view magic) {
  return bytes.size() >= offset + magic.size() && std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

std::string_view type_from_signature(const AssetBytes& bytes) {
  if (starts_with_bytes(bytes, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, 0, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(bytes, 0, "GIF87a") || starts_with_bytes(bytes, 0, "GIF89a")) return "image/gif";
  // RIFF is a container shared by several formats; the form name at offset 8, behind the four-byte
  // size, tells WebP from WAVE.
  if (starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WEBP")) return "image/webp";
  if (starts_with_bytes(bytes, 0, "RIFF") && starts_with_bytes(bytes, 8, "WAVE")) return "audio/wav";
  if (starts_with_bytes(bytes, 0, "wOF2")) return "font/woff2";
  if (starts_with_bytes(bytes, 0, "wOFF")) return "font/woff";
  // An MP4 file begins with the four-byte size of its first box, so the box name stands at offset
  // 4.
  if (starts_with_bytes(bytes, 4, "ftyp")) return "video/mp4";
  // The length is passed explicitly, because a view made from the literal alone would end at its
  // first zero byte.
  if (starts_with_bytes(bytes, 0, std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(bytes, 0, "OggS")) return "audio/ogg";
  if (starts_with_bytes(bytes, 0, "%PDF-")) return "application/pdf";
  return {};
}

std::string_view type_from_extension(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  const size_t dot = key.rfind('.');
  const size_t slash = key.rfind('/');
  // A dot before the last slash belongs to a directory: `/v1.2/readme` has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(key.substr(dot));
  // The cast to unsigned char is needed, since std::tolower is undefined for the negative values a
  // plain char can hold.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return {};
}

// The bytes decide before the name does: PNG data stored under a `.jpg` key goes out as image/png.
// The extension is asked only when no signature matches, as with HTML, scripts and style sheets.
std::string content_type(std::string_view key, const AssetBytes& bytes) {
  std::string_view type = type_from_signature(bytes);
  if (type.empty()) type = type_from_extension(key);
  if (type.empty()) type = "application/octet-stream";
  if (type.starts_with("text/") || type == "image/svg+xml") return fmt::format("{}; charset=utf-8", type);
  return std::string(type);
}

// The request's path as the key's text: one trailing "/" dropped, percent-decoded.
std::string request_path(const platform::SchemeRequest& request) {
  std::string path;
  if (auto url = Url::parse(request.url)) {
    path = url->path();
  } else {
    // Not a URL: take what is there up to the query.
    path = request.url.substr(0, request.url.find_first_of("?#"));
  }
  // The root path `/` becomes empty here, which serve_asset turns into `/index.html`.
  if (path.ends_with('/')) path.pop_back();
  return percent_decode(path);
}

}  // namespace

std::string with_document_data(std::string html, std::string_view json) {
  const std::size_t head_end = html.find("</head>");
  if (head_end == std::string::npos) return html;
  std::string element = fmt::format(R"(<script type="application/json" id="{}">)", kDocumentDataElementId);
  element.reserve(element.size() + json.size() + 16);
  for (const char c : json) {
    switch (c) {
      case '<':
        element += "\\u003c";
        break;
      case '>':
        element += "\\u003e";
        break;
      case '&':
        element += "\\u0026";
        break;
      default:
        element += c;
    }
  }
  element += "</script>";
  html.insert(head_end, element);
  return html;
}

// The index holds pointers to the table's elements and views of their keys, and the table itself
// is only a span, so its storage must outlive the provider. Of two assets with the same key,
// emplace keeps the first.
AssetProvider::AssetProvider(EmbeddedAssets assets) : assets_(std::move(assets)) {
  index_.reserve(assets_.assets.size());
  for (const auto& asset : assets_.assets) index_.emplace(asset.key, &asset);
}

const EmbeddedAsset* AssetProvider::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

std::optional<AssetBytes> AssetProvider::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decompress(asset->stored);
}

void AssetProvider::iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const {
  for (const auto& asset : assets_.assets) visit(asset.key, asset.stored);
}

std::vector<std::string> AssetProvider::page_hashes(std::string_view html_path) const {
  std::vector<std::string> out(assets_.global_script_hashes.begin(), assets_.global_script_hashes.end());
  // The map's transparent comparator allows the lookup by view without building a string. A page
  // without an entry gets the global hashes alone.
  if (auto it = assets_.page_script_hashes.find(html_path); it != assets_.page_script_hashes.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

platform::SchemeResponse serve_asset(const AssetProvider& provider, std::string_view csp,
                                     const platform::SchemeRequest& request,
                                     const std::function<std::string()>& document_data) {
  const std::string path = request_path(request);
  std::string key = path.empty() ? "/index.html" : (path.starts_with('/') ? path : "/" + path);

  std::optional<AssetBytes> bytes = provider.get(key);
  // An asset that fails to decompress arrives here like an absent one and takes the same
  // fallbacks.
  if (!bytes) {
    // For `/about` this tries `/about.html`, `/about/index.html` and then `/index.html`. `key`
    // becomes the candidate that was found, because the content type, the document data and the
    // page hashes below all depend on it.
    for (const std::string& candidate : {key + ".html", key + "/index.html", std::string("/index.html")}) {
      log::debug(kLogTarget, "assets: asset `{}` not found; fallback to {}", key, candidate);
      bytes = provider.get(candidate);
      if (bytes) {
        key = candidate;
        break;
      }
    }
  }
  if (!bytes) {
    const std::string text = fmt::format("asset not found: {}", path);
    log::error(kLogTarget, "assets: {}", text);
    return platform::SchemeResponse{.status = 404,
                                    .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                    .body = AssetBytes(text.begin(), text.end())};
  }

  platform::SchemeResponse response;
  response.headers.emplace_back("Content-Type", content_type(key, *bytes));
  // Also true when a fallback led to the shell document, since `key` was changed with it.
  if (key == "/index.html" && document_data) {
    if (const std::string data = document_data(); !data.empty()) {
      std::string html = with_document_data(std::string(bytes->begin(), bytes->end()), data);
      bytes->assign(html.begin(), html.end());
    }
  }
  if (key.ends_with(".html") && !csp.empty()) {
    auto style_nonce = fresh_nonce();
    auto script_nonce = fresh_nonce();
    if (!style_nonce || !script_nonce) {
      // Without a fresh nonce the page must not go out with a guessable one.
      log::error(kLogTarget, "assets: no random nonce for {}", key);
      const std::string text = "no random source for the page's nonces";
      return platform::SchemeResponse{.status = 500,
                                      .headers = {{"Content-Type", "text/plain; charset=utf-8"}},
                                      .body = AssetBytes(text.begin(), text.end())};
    }
    std::string html(bytes->begin(), bytes->end());
    // The markup and the header must carry the same two values, or the browser refuses the
    // elements that bear a nonce.
    replace_all(html, kStyleNoncePlaceholder, *style_nonce);
    replace_all(html, kScriptNoncePlaceholder, *script_nonce);
    bytes->assign(html.begin(), html.end());

    // Starts from a fresh copy of the configured policy, so nonces of earlier responses do not
    // pile up in it.
    std::string policy = add_sources(std::string(csp), "style-src", {fmt::format("'nonce-{}'", *style_nonce)});
    std::vector<std::string> script_sources{fmt::format("'nonce-{}'", *script_nonce)};
    for (auto& hash : provider.page_hashes(key)) script_sources.push_back(std::move(hash));
    policy = add_sources(std::move(policy), "script-src", script_sources);
    response.headers.emplace_back("Content-Security-Policy", std::move(policy));
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace tessaran::config
