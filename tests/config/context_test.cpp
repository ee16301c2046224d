// The application context as built from the compiled-in configuration.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "config/context.h"

namespace tessaran::config {
namespace {

// EVP_DecodeBlock writes three bytes for each four characters, so a buffer as long as the text is
// large enough. The resize then cuts off the bytes that stand for padding: "QQ==" gives n = 3, two
// '=' are counted, and one byte remains.
std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // The decoder counts padding as zero bytes.
  size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// Cuts the policy at each ';' and drops the one space expected after it. With "a; b;" the first
// cut gives "a" and moves start to 2, the space moves it to 3, the second cut gives "b", and start
// reaches 5, the length, which ends the loop.
std::vector<std::string> split_directives(const std::string& policy) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < policy.size()) {
    const size_t end = policy.find(';', start);
    // Text after the last ';' is kept with a marker, so it cannot equal an expected directive and
    // the comparison fails visibly.
    if (end == std::string::npos) {
      out.push_back(policy.substr(start) + "<unterminated>");
      break;
    }
    out.push_back(policy.substr(start, end - start));
    start = end + 1;
    if (start < policy.size()) {
      EXPECT_EQ(policy[start], ' ');
      ++start;
    }
  }
  return out;
}

TEST(ContextTest, IsBuiltFromTheCompiledInConfiguration) {
  auto context = generate_context();
  ASSERT_TRUE(context) << context.error();
  const auto& config = context->configuration;
  EXPECT_EQ(config.product_name, "Tessaran");
  EXPECT_EQ(config.version, "1.5.0");
  EXPECT_EQ(config.identifier, "com.drovane.tessaran.desktop");
  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_EQ(config.app.security.capabilities, std::vector<std::string>{"default"});
  EXPECT_FALSE(config.app.security.dev_csp);
  EXPECT_FALSE(config.app.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(config.app.security.asset_protocol.enabled);
  EXPECT_TRUE(config.app.security.headers.empty());
  EXPECT_FALSE(config.app.security.isolation);
  EXPECT_FALSE(config.app.with_global_api);
  EXPECT_EQ(config.build.dev_url, "http://localhost:5173/");
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(config.bundle.license, "LicenseRef-proprietary");

  EXPECT_EQ(context->package_info.name, "Tessaran");
  EXPECT_EQ(context->package_info.version, (SemanticVersion{1, 5, 0, {}, {}}));
  EXPECT_EQ(context->package_info.package_name, "tessaran-desktop");
  EXPECT_EQ(context->package_info.description, "Create and edit images and video with Tessaran AI");
  EXPECT_FALSE(context->tray_icon);
  EXPECT_FALSE(context->page_api_scripts);
  ASSERT_TRUE(context->assets);
  ASSERT_TRUE(context->authority);
  // Only the shell window's own page holds `default`; every other label needs a grant added later.
  EXPECT_TRUE(context->authority->check(
      "plugin:event|listen", {.webview_label = "main", .window_label = "main", .local_page = true, .page_url = ""}));
  // Differs from the call above only in the two labels, so the refusal comes from the label and
  // not from the command or the page.
  EXPECT_FALSE(context->authority->check(
      "plugin:event|listen", {.webview_label = "about", .window_label = "about", .local_page = true, .page_url = ""}));
}

TEST(ContextTest, DefaultWindowIconIsTheSixteenPixelImageOfTheIconFile) {
  auto context = generate_context();
  ASSERT_TRUE(context) << context.error();
  ASSERT_TRUE(context->default_window_icon);
  const IconImage icon = *context->default_window_icon;
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  // 16 x 16 pixels of 4 bytes make 1024. The check is fatal because pixel() takes subspans that
  // must lie inside this buffer.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  // Byte offset of a pixel, row first: (8, 4) is (4 * 16 + 8) * 4 = 288. The last one, (15, 15),
  // starts at 1020 and ends exactly at 1024.
  auto pixel = [&](int x, int y) { return icon.rgba.subspan(static_cast<size_t>(y * 16 + x) * 4, 4); };
  // Rows run from the top and channels are red, green, blue, alpha: the rounded corner is
  // clear, the bar of the mark near the top is white, the lower left is the violet field.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(8, 4)[0], 255);
  EXPECT_EQ(pixel(8, 4)[3], 255);
  const auto field = pixel(3, 12);
  EXPECT_LT(field[0], field[2]);
  EXPECT_EQ(field[3], 255);
}

TEST(ContextTest, PolicyHasNineDirectivesWithTheConfiguredHosts) {
  auto config = application_configuration();
  ASSERT_TRUE(config) << config.error();
  const std::string& csp = config->app.security.csp;
  ASSERT_TRUE(csp.ends_with(";"));
  auto directives = split_directives(csp);
  ASSERT_EQ(directives.size(), 9u) << csp;
  EXPECT_EQ(directives[0], "default-src 'self'");
  EXPECT_EQ(directives[2], "img-src 'self' data: blob: tessaran-local:");
  EXPECT_EQ(directives[3], "media-src 'self' tessaran-local:");
  EXPECT_EQ(directives[4], "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directives[5], "script-src 'self'");
  EXPECT_EQ(directives[6], "object-src 'none'");
  EXPECT_EQ(directives[7], "base-uri 'none'");
  EXPECT_EQ(directives[8], "frame-ancestors 'none'");
  // connect-src: 'self' and four https origins without paths, the third a wildcard.
  std::vector<std::string> sources;
  std::istringstream words(directives[1]);
  for (std::string word; words >> word;) sources.push_back(word);
  ASSERT_EQ(sources.size(), 6u) << directives[1];
  EXPECT_EQ(sources[0], "connect-src");
  EXPECT_EQ(sources[1], "'self'");
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_TRUE(sources[i].starts_with("https://")) << sources[i];
    EXPECT_EQ(sources[i].find('/', 8), std::string::npos) << sources[i];
    EXPECT_EQ(sources[i].find('@'), std::string::npos) << sources[i];
  }
  EXPECT_TRUE(sources[4].starts_with("https://*.")) << sources[4];
}

TEST(ContextTest, PluginSettingsForDeepLinksAndUpdates) {
  auto config = application_configuration();
  ASSERT_TRUE(config) << config.error();
  const auto& plugins = config->plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["tessaran"]}})"));
  const auto& updater = plugins.at("updater");
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/ait/tessaran-desktop/latest.json")) << endpoint;
  EXPECT_EQ(updater["windows"]["installMode"], "passive");

  // The key: 152 Base64 characters of a two-line minisign public-key file.
  const std::string pubkey = updater["pubkey"];
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  // 152 characters are 38 groups of four, giving 38 * 3 = 114 bytes: two lines of 56 characters,
  // each with its newline. The second line therefore starts at 57.
  ASSERT_EQ(file.size(), 114u);
  const size_t newline = file.find('\n');
  ASSERT_EQ(newline, 56u);
  const std::string comment = file.substr(0, 56);
  const std::string key_line = file.substr(57, 56);
  EXPECT_EQ(file.back(), '\n');
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  // Leaves 16 hexadecimal digits, positions 40 to 55, which spell the 8 bytes of the key id.
  const std::string key_id_hex = comment.substr(40);
  EXPECT_EQ(key_id_hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << comment;
  const std::string key = base64_decode(key_line);
  // 56 characters decode to 42 bytes: 2 for the algorithm, 8 for the key id at 2 to 9, and 32 for
  // the Ed25519 public key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The key id is written least significant byte first.
  std::string id_hex;
  // Going from byte 9 down to 2 reverses the stored order into the one the comment line uses. The
  // unsigned char cast keeps bytes of 0x80 and above from being formatted as negative numbers.
  for (int i = 9; i >= 2; --i) id_hex += fmt::format("{:02X}", static_cast<unsigned char>(key[static_cast<size_t>(i)]));
  EXPECT_EQ(id_hex, key_id_hex);
}

TEST(ContextTest, SemanticVersionsParseStrictly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Leading zeros are refused in the three numbers and in a numeric pre-release part ("01.5.0",
  // "1.5.0-01") but accepted in build metadata ("build.07"). 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit number can hold, so overflow must be an error and not wrap to 0.
  const Case cases[] = {
      {"1.5.0", true},
      {"0.0.0", true},
      {"1.5.0-rc.1", true},
      {"1.5.0-rc.1+build.07", true},
      {"10.20.30", true},
      {"1.5", false},
      {"1", false},
      {"", false},
      {"01.5.0", false},
      {"1.05.0", false},
      {"1.5.00", false},
      {"1.5.0.1", false},
      {"1.5.0-", false},
      {"1.5.0-01", false},
      {"1.5.0-a..b", false},
      {"1.5.0+", false},
      {"v1.5.0", false},
      {"1.5.x", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) {
    auto version = parse_semantic_version(c.text);
    EXPECT_EQ(static_cast<bool>(version), c.ok) << c.text;
    if (version) {
      // Accepted text must come back unchanged, so parsing loses nothing, not even the zero in
      // "build.07".
      EXPECT_EQ(version->to_string(), c.text);
    }
  }
  auto full = parse_semantic_version("2.3.4-beta.2+sha.5114f85");
  ASSERT_TRUE(full);
  // The parts after '-' and '+' are split at dots and stay strings, so "2" is kept as text.
  EXPECT_EQ(*full, (SemanticVersion{2, 3, 4, {"beta", "2"}, {"sha", "5114f85"}}));
}

}  // namespace
}  // namespace tessaran::config
