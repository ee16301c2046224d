// The embedded front end served through the shell asset scheme: the real build output
// through a headless app, and a small table of our own for content types and faults.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "config/asset_scheme.h"
#include "config/assets.h"
#include "config/context.h"
#include "framework/app.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::config {
namespace {

// Checks how the embedded front end is found, decompressed and given its headers. The
// ShellSchemeTest cases work on the real build, most of them by requests through a headless app
// whose answers are compared with the asset table in the shared context. The AssetServingTest
// cases skip the app and hand a small Brotli table to serve_asset. Policies are checked by taking
// the headers apart with the helpers below and by computing script hashes anew from the plain
// bytes.
std::string text(const AssetBytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Matches the name letter for letter and takes the first hit. An absent header and an empty one
// both give an empty string, which the checks for a missing policy rely on.
std::string header(const platform::SchemeResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

// Builds a CSP hash source. The 32-byte digest becomes 44 base64 characters, which with the NUL
// that EVP_EncodeBlock adds fit the 64-byte buffer; n leaves the NUL out. With the 8 characters of
// 'sha256- in front and the closing quote, a source is 53 characters long.
std::string sha256_source(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
}

// The value of one directive of a policy.
std::string directive(const std::string& policy, const std::string& name) {
  // The space keeps script-src from matching script-src-elem. The result starts with the name and
  // stops before the semicolon; for a last directive without one, find gives npos and substr takes
  // the rest.
  const size_t at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  return policy.substr(at, policy.find(';', at) - at);
}

// The shell asset scheme of a headless app built the way the application core builds it.
class ShellSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built_context = generate_context();
    ASSERT_TRUE(built_context) << built_context.error();
    // Shared with the scheme handler and kept by the fixture, so tests can compare an answer with
    // the very table it came from.
    context = std::make_shared<const ApplicationContext>(std::move(*built_context));
    framework::AppBuilder builder;
    builder.identifier(context->configuration.identifier)
        .local_scheme(std::string(kShellAssetScheme))
        .register_uri_scheme(std::string(kShellAssetScheme), asset_scheme_handler(context));
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = std::string(kShellOrigin) + "/index.html";
    ASSERT_TRUE(app->create_window(spec));
  }

  platform::SchemeResponse request(const std::string& path) {
    auto pending = desktop.request_scheme("main", std::string(kShellOrigin) + path);
    EXPECT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
    return pending->get();
  }

  // The key of the front end's entry module ("/assets/index-<hash>.js").
  std::string entry_script_key() const {
    std::string found;
    context->assets->iterate([&](std::string_view key, std::span<const std::uint8_t>) {
      // The result is the last match in the table, or empty when nothing matches, which callers
      // rule out before using it.
      if (std::regex_match(std::string(key), std::regex(R"(/assets/index-[A-Za-z0-9_-]{8}\.js)"))) found = key;
    });
    return found;
  }

  // Declared before the context and the app and so destroyed after them: the app was built on this
  // desktop.
  platform::headless::HeadlessPlatform desktop;
  std::shared_ptr<const ApplicationContext> context;
  std::optional<framework::App> app;
  // A pool job may hold the app a moment after its answer: once stopped, its last handle
  // may go after the desktop.
  ~ShellSchemeTest() override {
    if (app) app->stop();
  }
};

TEST_F(ShellSchemeTest, TheShellDocumentGoesOutWithFreshNoncesAndThePolicy) {
  auto response = request("/index.html");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
  const std::string body = text(response.body);
  EXPECT_NE(body.find("<div id=\"root\""), std::string::npos);
  EXPECT_EQ(body.find("__TESSARAN_STYLE_NONCE__"), std::string::npos);
  EXPECT_EQ(body.find("__TESSARAN_SCRIPT_NONCE__"), std::string::npos);

  const std::string policy = header(response, "Content-Security-Policy");
  const std::string configured = context->configuration.app.security.csp;
  // The style element's nonce is the one the header allows.
  std::smatch style;
  ASSERT_TRUE(std::regex_search(body, style, std::regex(R"re(<style nonce="([0-9]+)")re"))) << body.substr(0, 2000);
  const std::string style_src = directive(policy, "style-src");
  EXPECT_EQ(style_src, "style-src 'self' 'unsafe-inline' 'nonce-" + style[1].str() + "'");

  // script-src: 'self', a nonce, every script file's hash and the inline script's hash.
  const std::string script_src = directive(policy, "script-src");
  EXPECT_TRUE(std::regex_search(script_src, std::regex(R"(^script-src 'self' 'nonce-[0-9]+' )"))) << script_src;
  std::smatch inline_script;
  // Finds a script element without attributes. [\s\S] stands for any character, since a dot stops
  // at line ends in this regex grammar, and the lazy *? ends at the first closing tag. The
  // captured text is hashed to the byte, as a browser hashes the element's content.
  ASSERT_TRUE(std::regex_search(body, inline_script, std::regex(R"(<script>([\s\S]*?)</script>)")));
  EXPECT_NE(script_src.find(sha256_source(inline_script[1].str())), std::string::npos) << script_src;
  const std::string entry = entry_script_key();
  ASSERT_FALSE(entry.empty());
  auto entry_bytes = context->assets->get(entry);
  ASSERT_TRUE(entry_bytes);
  EXPECT_NE(script_src.find(sha256_source(text(*entry_bytes))), std::string::npos);

  // The other directives are the configured ones, unchanged and in order.
  std::string rest = policy;
  // Puts the two changed directives back to their configured form, so that one comparison covers
  // the rest of the policy, its order included.
  rest.replace(rest.find(style_src), style_src.size(), "style-src 'self' 'unsafe-inline'");
  rest.replace(rest.find(script_src), script_src.size(), "script-src 'self'");
  EXPECT_EQ(rest, configured);

  // Every request draws new nonces.
  auto again = request("/index.html");
  EXPECT_NE(header(again, "Content-Security-Policy"), policy);
  EXPECT_NE(text(again.body), body);
}

TEST_F(ShellSchemeTest, UnknownPathsFallBackToTheShellDocument) {
  // Not all of these are unknown: "/%69ndex.html" decodes to /index.html, and the path with a
  // query is looked up without it. The others name no entry and get the same document with status
  // 200 rather than a 404.
  for (const char* path : {"/", "", "/preferences", "/index.html?view=about", "/assets/missing-00000000.js",
                           "/no/such/page/", "/%69ndex.html"}) {
    auto response = request(path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_FALSE(header(response, "Content-Security-Policy").empty()) << path;
    EXPECT_NE(text(response.body).find("<div id=\"root\""), std::string::npos) << path;
  }
}

TEST_F(ShellSchemeTest, AHashedScriptIsServedDecompressedWithoutAPolicy) {
  const std::string entry = entry_script_key();
  ASSERT_FALSE(entry.empty());
  // "/assets/index" is 13 characters long, so substr(13) leaves the dash, the hash and the
  // extension. All three spellings must reach the same key: plain, with a query, and with the i
  // written as %69.
  for (const std::string& path : {entry, entry + "?v=2", "/assets/%69ndex" + entry.substr(13)}) {
    auto response = request(path);
    ASSERT_EQ(response.status, 200) << path;
    EXPECT_EQ(header(response, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_TRUE(header(response, "Content-Security-Policy").empty());
    EXPECT_EQ(response.body, *context->assets->get(entry));
    EXPECT_GT(response.body.size(), 1000u);
  }
}

TEST_F(ShellSchemeTest, TheTableHoldsTheWholeBuildWithAHashPerScript) {
  std::set<std::string> keys;
  size_t scripts = 0;
  context->assets->iterate([&](std::string_view key, std::span<const std::uint8_t> stored) {
    keys.emplace(key);
    EXPECT_TRUE(key.starts_with("/")) << key;
    auto plain = context->assets->get(key);
    // Inside the lambda a failed ASSERT leaves this one call, not the test; the failure is still
    // recorded.
    ASSERT_TRUE(plain) << key;  // every entry is Brotli
    EXPECT_NE(stored.size(), 0u);
    if (key.ends_with(".js")) ++scripts;
  });
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const auto& k) { return k.ends_with(".css"); }) > 0, true);
  // Every script file, and each script the shell document holds inline.
  const auto page = context->assets->get("/index.html");
  ASSERT_TRUE(page);
  const std::string html(page->begin(), page->end());
  size_t inline_scripts = 0;
  // Counts script tags without attributes, so a tag that loads a file by src is left out; the
  // files were counted above.
  for (size_t at = html.find("<script>"); at != std::string::npos; at = html.find("<script>", at + 1)) ++inline_scripts;
  EXPECT_GE(inline_scripts, 1u);
  const auto hashes = context->assets->page_hashes("/index.html");
  // The shell page gets the hashes of the script files plus those of its own inline scripts. With
  // 3 files and 1 inline script that makes 4, while another page gets 3.
  EXPECT_EQ(hashes.size(), scripts + inline_scripts);
  EXPECT_EQ(context->assets->page_hashes("/other.html").size(), scripts);
  for (const auto& hash : hashes) EXPECT_EQ(hash.size(), 53u) << hash;
}

// About's "What's new" reads the release notes from the update endpoint the build set.
TEST_F(ShellSchemeTest, TheEmbeddedAboutPageKnowsTheUpdateEndpoint) {
  const std::string endpoint = TESSARAN_UPDATE_ENDPOINT;
  ASSERT_FALSE(endpoint.empty());
  bool found = false;
  context->assets->iterate([&](std::string_view key, std::span<const std::uint8_t>) {
    if (!key.ends_with(".js")) return;
    auto plain = context->assets->get(key);
    ASSERT_TRUE(plain) << key;
    // Once the endpoint is found, the short circuit skips the search of later scripts, though they
    // are still decompressed.
    found = found || text(*plain).find(endpoint) != std::string::npos;
  });
  EXPECT_TRUE(found) << endpoint;
}

// Compares in both directions: each file on disk must be in the table with equal bytes, and equal
// counts then leave no room for an entry without a file.
TEST_F(ShellSchemeTest, TheTableIsTheFrontEndBuildFileForFile) {
  namespace fs = std::filesystem;
  const fs::path dist = TESSARAN_FRONTEND_DIST;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // A file at assets/app.js under dist gets the key /assets/app.js; generic_string writes
    // forward slashes, as the keys have.
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    const std::string text = std::move(read).str();
    const AssetBytes file(text.begin(), text.end());
    auto embedded = context->assets->get(key);
    ASSERT_TRUE(embedded) << key;
    EXPECT_EQ(*embedded, file) << key;
  }
  EXPECT_EQ(files, context->assets->size());
}

// ---------------------------------------------------------------------------
// A table of our own

AssetBytes brotli(std::string_view plain) {
  AssetBytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  // size goes in as the room available and comes back as the number of bytes written. The buffer
  // is then cut to it, or the unused tail would be stored as part of the asset.
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Holds the data behind a provider: stored owns the keys and compressed bytes, entries is built
// from it, and hashes views a literal. The constructor body reads stored because files has been
// moved from by then. The tests keep the fixture alive while they use its provider.
struct Fixture {
  std::vector<std::pair<std::string, AssetBytes>> stored;
  std::vector<EmbeddedAsset> entries;
  std::vector<std::string_view> hashes{"'sha256-global'"};

  explicit Fixture(std::vector<std::pair<std::string, AssetBytes>> files) : stored(std::move(files)) {
    for (const auto& [key, bytes] : stored) entries.push_back({key, bytes});
  }
  // Only /index.html has a page hash, which lets a test tell the shell document's policy from that
  // of another page.
  AssetProvider provider() const {
    return AssetProvider(EmbeddedAssets{
        .assets = entries, .global_script_hashes = hashes, .page_script_hashes = {{"/index.html", {"'sha256-page'"}}}});
  }
};

platform::SchemeResponse serve(const AssetProvider& provider, const std::string& url, std::string_view csp = "") {
  platform::SchemeRequest request;
  request.url = url;
  return serve_asset(provider, csp, request);
}

TEST(AssetServingTest, ContentTypeFollowsTheSignatureThenTheExtension) {
  // The length is given because the text holds NULs, at which a conversion from a plain literal
  // would stop. The two RIFF samples share their first 8 bytes and differ from there on, WAVE
  // against WEBP.
  const std::string riff_wav = std::string("RIFF\x10\0\0\0WAVEfmt ", 16);
  const std::string riff_webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16);
  // In the clip entry, ftyp is split off from \x18 because f is a hex digit and would be read into
  // the escape. /a/sound has no extension, so its type can come from the bytes alone; data.bin and
  // LICENSE fall to the general binary type.
  Fixture fixture({{"/index.html", brotli("<p>shell</p>")},
                   {"/a/sound", brotli(riff_wav)},
                   {"/a/pic-1.webp", brotli(riff_webp)},
                   {"/a/font.woff2", brotli("wOF2....")},
                   {"/a/clip.mp4", brotli(std::string("\0\0\0\x18"
                                                      "ftypisom",
                                                      12))},
                   {"/a/sprite.svg", brotli("<svg/>")},
                   {"/a/style.css", brotli("p{}")},
                   {"/a/data.bin", brotli("\x01\x02")},
                   {"/a/LICENSE", brotli("text")}});
  auto provider = fixture.provider();
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       {Case{"/a/sound", "audio/wav"}, Case{"/a/pic-1.webp", "image/webp"}, Case{"/a/font.woff2", "font/woff2"},
        Case{"/a/clip.mp4", "video/mp4"}, Case{"/a/sprite.svg", "image/svg+xml; charset=utf-8"},
        Case{"/a/style.css", "text/css; charset=utf-8"}, Case{"/a/data.bin", "application/octet-stream"},
        Case{"/a/LICENSE", "application/octet-stream"}}) {
    auto response = serve(provider, std::string("tessaran-shell://localhost") + c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(header(response, "Content-Type"), c.type) << c.path;
  }
}

TEST(AssetServingTest, FallbacksTryHtmlThenFolderIndexThenTheShellDocument) {
  Fixture fixture({{"/index.html", brotli("<style nonce=\"__TESSARAN_STYLE_NONCE__\"></style>shell")},
                   {"/about.html", brotli("about")},
                   {"/docs/index.html", brotli("docs")},
                   {"/broken.js", AssetBytes{0x1b, 0xff, 0x00, 0x42}},
                   {"/truncated.js", [] {
                      auto bytes = brotli(std::string(5000, 'x') + "tail");
                      // A valid stream cut in half: decoding can begin but never reaches the end,
                      // and partial output must not be served.
                      bytes.resize(bytes.size() / 2);
                      return bytes;
                    }()}});
  auto provider = fixture.provider();
  const std::string csp = "default-src 'self'; style-src 'self'; script-src 'self';";
  auto body_of = [&](const std::string& path) {
    return text(serve(provider, "tessaran-shell://localhost" + path, csp).body);
  };
  // /about finds /about.html and /docs finds /docs/index.html; a slash at the end changes nothing.
  // The bodies differ per entry, so each shows which fallback answered.
  EXPECT_EQ(body_of("/about"), "about");
  EXPECT_EQ(body_of("/about/"), "about");
  EXPECT_EQ(body_of("/docs"), "docs");
  EXPECT_EQ(body_of("/docs/"), "docs");
  // Stored bytes that do not decompress count as absent.
  EXPECT_TRUE(body_of("/broken.js").ends_with("shell"));
  EXPECT_TRUE(body_of("/truncated.js").ends_with("shell"));
  EXPECT_FALSE(provider.get("/broken.js"));
  EXPECT_FALSE(provider.get("/truncated.js"));
  EXPECT_FALSE(provider.get("/about"));  // exact keys only

  // HTML pages other than the shell document get the global hashes only.
  auto about = serve(provider, "tessaran-shell://localhost/about", csp);
  // regex_match spans the whole header, so default-src must come out unchanged and 'sha256-page'
  // must not appear.
  EXPECT_TRUE(std::regex_match(header(about, "Content-Security-Policy"),
                               std::regex(R"(default-src 'self'; style-src 'self' 'nonce-[0-9]+'; )"
                                          R"(script-src 'self' 'nonce-[0-9]+' 'sha256-global';)")))
      << header(about, "Content-Security-Policy");
  auto shell = serve(provider, "tessaran-shell://localhost/", csp);
  EXPECT_NE(header(shell, "Content-Security-Policy").find("'sha256-global' 'sha256-page';"), std::string::npos);
  // Without a policy, HTML goes out as built.
  auto plain = serve(provider, "tessaran-shell://localhost/", "");
  EXPECT_TRUE(header(plain, "Content-Security-Policy").empty());
  EXPECT_NE(text(plain.body).find("__TESSARAN_STYLE_NONCE__"), std::string::npos);
}

// The shell document's data block: escaped so that no text in it ends the element, and
// asked for only when the shell document goes out.
TEST(AssetServingTest, TheShellDocumentCarriesItsDataEscapedAndNothingElseAsksForIt) {
  Fixture fixture(
      {{"/index.html", brotli("<html><head><title>t</title></head><body></body></html>")}, {"/app.js", brotli("x")}});
  auto provider = fixture.provider();
  int asked = 0;
  const std::function<std::string()> data = [&] {
    ++asked;
    return std::string(R"({"v":"</script><!--<script>&amp;"})");
  };
  const auto request = [&](const std::string& url) {
    platform::SchemeRequest one;
    one.url = url;
    return serve_asset(provider, "script-src 'self'", one, data);
  };
  EXPECT_EQ(text(request("tessaran-shell://localhost/app.js").body), "x");
  EXPECT_EQ(asked, 0);
  // The second address matches no entry and falls back to the shell document, so it carries the
  // data too.
  for (const char* url : {"tessaran-shell://localhost/index.html", "tessaran-shell://localhost/a/missing/route"}) {
    SCOPED_TRACE(url);
    const std::string body = text(request(url).body);
    EXPECT_EQ(
        body,
        R"(<html><head><title>t</title><script type="application/json" id="tessaran-boot">)"
        R"({"v":"\u003c/script\u003e\u003c!--\u003cscript\u003e\u0026amp;"}</script></head><body></body></html>)");
  }
  // One call for each of the two shell answers, and still none for app.js.
  EXPECT_EQ(asked, 2);
  // No data, or a document without a head end: as built.
  platform::SchemeRequest shell;
  shell.url = "tessaran-shell://localhost/index.html";
  // An empty text counts as no data, so not even an empty element is added.
  EXPECT_EQ(text(serve_asset(provider, "", shell, [] { return std::string(); }).body),
            "<html><head><title>t</title></head><body></body></html>");
  EXPECT_EQ(with_document_data("<p>no head</p>", "{}"), "<p>no head</p>");
}

TEST(AssetServingTest, WithoutTheShellDocumentAMissingAssetIsNotFound) {
  Fixture fixture({{"/app.js", brotli("x")}});
  // With no /index.html in the table the fallbacks run out. The message shows the path decoded, so
  // %20 comes back as a space.
  auto response = serve(fixture.provider(), "tessaran-shell://localhost/nope%20here");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(text(response.body), "asset not found: /nope here");
}

}  // namespace
}  // namespace tessaran::config
