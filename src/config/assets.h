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
platform::SchemeResponse serve_asset(const AssetProvider& provider, std::string_view csp,
                                     const platform::SchemeRequest& request);

// The placeholders the front-end build leaves in index.html.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TESSARAN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__TESSARAN_SCRIPT_NONCE__";

}  // namespace tessaran::config
