#pragma once

// The shell's front end, built and Brotli-compressed at build time and linked into
// the program as read-only data, with the script hashes the page policy needs.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace tessaran::config {

using AssetBytes = std::vector<std::uint8_t>;

struct EmbeddedAsset {
  std::string_view key;                  // "/index.html", "/assets/index-<hash>.js", ...
  std::span<const std::uint8_t> stored;  // Brotli
};

// The descriptor of the asset table: what the build emits.
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" of every .js asset.
  std::span<const std::string_view> global_script_hashes;
  // HTML path -> hashes of its inline scripts.
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;
};

// The table linked into this program.
const EmbeddedAssets& embedded_assets();

// Lookup over the table. Built once; read from any thread.
class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssets assets);

  void setup() const {}
  // The decompressed bytes of exactly `key`; nothing when absent or not decompressible.
  std::optional<AssetBytes> get(std::string_view key) const;
  // Every (key, stored bytes) pair.
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit) const;
  // The global script hashes followed by those of the page.
  std::vector<std::string> page_hashes(std::string_view html_path) const;

  std::size_t size() const { return assets_.assets.size(); }

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  EmbeddedAssets assets_;
  std::unordered_map<std::string_view, const EmbeddedAsset*> index_;
};

// Answers one request of the shell asset scheme: path fallbacks to the shell document,
// fresh nonces and the page hashes for HTML, the policy header, the content type.
// `csp` is the configured policy (empty: HTML goes out unchanged, without a header).
// `document_data`: asked only when the shell document ("/index.html") goes out, the JSON
// object text it carries for its page's first frame (kDocumentDataElementId); empty: none.
platform::SchemeResponse serve_asset(const AssetProvider& provider, std::string_view csp,
                                     const platform::SchemeRequest& request,
                                     const std::function<std::string()>& document_data = {});

// The element that holds the document data: a data block, never run, so the policy has
// nothing to allow.
inline constexpr std::string_view kDocumentDataElementId = "tessaran-boot";

// `html` with `json` as a data block before the end of its head. Every '<', '>' and '&' of
// the JSON text is written as a \u escape, so no text in it can end the element or open
// markup; the JSON value stays the same. Unchanged when the document has no head end.
std::string with_document_data(std::string html, std::string_view json);

// The placeholders the front-end build leaves in index.html.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TESSARAN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__TESSARAN_SCRIPT_NONCE__";

}  // namespace tessaran::config
