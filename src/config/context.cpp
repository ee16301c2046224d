/*
 * Turns the JSON text compiled into the program into typed settings and gathers them with the
 * package details, the icon, the access authority and the embedded assets in one context.
 * generate_context drives the work: it loads the configuration, wraps the assets, parses the
 * version text found in that configuration, then builds the authority. Errors travel as Result
 * values that TRY_ASSIGN and propagate pass upwards, so the first failure ends the build and no
 * half-filled record reaches a caller. Nothing is cached here: each call parses the JSON again.
 */
#include "config/context.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/url/url.h"
#include "config/acl_tables.h"

namespace tessaran::config {

namespace generated {
// The extern matters: a const at namespace scope would otherwise have internal linkage and could
// not refer to a definition elsewhere.
extern const std::string_view kAppConfigJson;
}

namespace {

using Json = nlohmann::json;

// PackageInformation keeps these as views; they point at string literals, so they stay valid for
// the whole run.
constexpr std::string_view kAuthors = "Drovane";
constexpr std::string_view kDescription = "Create and edit images and video with Tessaran AI";
constexpr std::string_view kPackageName = "tessaran-desktop";

bool is_alnum_hyphen(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" and "10" but rejects "", "+1" and "01"; `what` only names the part in the error
// text.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (!is_numeric(text)) return tl::unexpected(fmt::format("invalid {} version number `{}`", what, text));
  if (text.size() > 1 && text[0] == '0') {
    return tl::unexpected(fmt::format("invalid leading zero in {} version number", what));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be digits only by now, so overflow is the one way left to fail:
  // 18446744073709551615 passes, 18446744073709551616 does not.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return tl::unexpected(fmt::format("value of {} version number exceeds u64::MAX", what));
  }
  return value;
}

// Splits at dots and checks each piece. Empty text still yields one empty piece, which is
// rejected, so "1.0.0-" and "1.0.0-a..b" both fail.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_alnum_hyphen(id)) return tl::unexpected(fmt::format("invalid {} identifier `{}`", what, id));
    // Applies to purely numeric pre-release pieces: "01" fails while "0" and "0a" pass. Build
    // metadata is parsed with the rule off, so "001" is kept there.
    if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0') {
      return tl::unexpected(fmt::format("invalid leading zero in {} identifier", what));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Typed reads of the compiled-in JSON; a missing or mistyped value names its path.
template <class T>
Result<T> read(const Json& object, std::string_view path, std::string_view key) {
  // A parent of the wrong type is also reported as a missing key, so callers may pass any JSON
  // value without checking it first.
  if (!object.is_object() || !object.contains(key)) {
    return tl::unexpected(fmt::format("configuration: missing `{}{}`", path, key));
  }
  try {
    return object.at(std::string(key)).get<T>();
  } catch (const Json::exception&) {
    return tl::unexpected(fmt::format("configuration: `{}{}` has the wrong type", path, key));
  }
}

// Returns from the enclosing function on error, so it fits only functions that return a Result.
// The do/while makes it one statement, which the unbraced `if (has_pre)` use relies on.
#define TRY_ASSIGN(target, expr)                             \
  do {                                                       \
    auto tessaran_value_ = (expr);                           \
    if (!tessaran_value_) return propagate(tessaran_value_); \
    target = std::move(*tessaran_value_);                    \
  } while (0)

}  // namespace

// Inverse of parse_semantic_version: 1, 2, 3 with pre-release {"beta", "2"} and build {"7"} gives
// "1.2.3-beta.2+7".
std::string SemanticVersion::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("empty string, expected a semver version"));
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The build part must be cut off before looking for a hyphen, since it may contain hyphens
  // itself: in "1.2.3+a-b" the build is "a-b" and there is no pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const size_t minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    core = core.substr(0, minus);
    has_pre = true;
  }
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* names[] = {"major", "minor", "patch"};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.', start);
    const bool last = i == 2;
    // The error names the number that should follow the missing dot: "1.2" stops at i = 1 and
    // reports "patch". The test on `last` keeps i + 1 inside `names`.
    if (!last && dot == std::string_view::npos) {
      return tl::unexpected(fmt::format("unexpected end of input while parsing {} version number", names[i + 1]));
    }
    if (last && dot != std::string_view::npos) {
      return tl::unexpected(std::string("unexpected character '.' after patch version number"));
    }
    const std::string_view part = core.substr(start, last ? std::string_view::npos : dot - start);
    auto number = parse_number(part, names[i]);
    if (!number) return propagate(number);
    *parts[i] = *number;
    // After the patch number `dot` is npos and this wraps to 0, but the loop ends before `start`
    // is used again.
    start = dot + 1;
  }
  if (has_pre) TRY_ASSIGN(version.pre_release, parse_identifiers(pre, "pre-release", true));
  if (has_build) TRY_ASSIGN(version.build, parse_identifiers(build, "build metadata", false));
  return version;
}

Result<ApplicationConfiguration> application_configuration() {
  Json root = json_depth::parse_bounded<Json>(generated::kAppConfigJson);
  if (root.is_discarded() || !root.is_object()) {
    return tl::unexpected(std::string("configuration: the compiled-in configuration is not a JSON object"));
  }
  ApplicationConfiguration config;
  // Identity.
  TRY_ASSIGN(config.product_name, read<std::string>(root, "", "productName"));
  TRY_ASSIGN(config.version, read<std::string>(root, "", "version"));
  TRY_ASSIGN(config.identifier, read<std::string>(root, "", "identifier"));

  // Application section.
  Json app;
  // Reading a section as Json accepts any type; a section that is not an object fails at the first
  // required key read from it.
  TRY_ASSIGN(app, read<Json>(root, "", "app"));
  Json windows;
  TRY_ASSIGN(windows, read<Json>(app, "app.", "windows"));
  // Only the empty list is accepted, so config.app.windows keeps its default and no window entry
  // is ever decoded here.
  if (!windows.is_array() || !windows.empty()) {
    return tl::unexpected(std::string("configuration: `app.windows` must be an empty list"));
  }
  TRY_ASSIGN(config.app.with_global_api, read<bool>(app, "app.", "withGlobalApi"));
  Json security;
  TRY_ASSIGN(security, read<Json>(app, "app.", "security"));
  std::vector<std::string> directives;
  TRY_ASSIGN(directives, (read<std::vector<std::string>>(security, "app.security.", "csp")));
  // Joins the directives into one policy: {"a 'self'", "b 'none'"} becomes "a 'self'; b 'none';".
  // A semicolon inside an entry is refused because it would split that entry into two directives.
  for (const auto& directive : directives) {
    if (directive.empty() || directive.find(';') != std::string::npos) {
      return tl::unexpected(fmt::format("configuration: invalid policy directive `{}`", directive));
    }
    if (!config.app.security.csp.empty()) config.app.security.csp += " ";
    config.app.security.csp += directive + ";";
  }
  // Absent and null both leave dev_csp empty; any other value must be a string.
  if (security.contains("devCsp") && !security["devCsp"].is_null()) {
    TRY_ASSIGN(config.app.security.dev_csp, read<std::string>(security, "app.security.", "devCsp"));
  }
  TRY_ASSIGN(config.app.security.capabilities,
             (read<std::vector<std::string>>(security, "app.security.", "capabilities")));
  std::map<std::string, std::string> headers;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The map hands the headers over sorted by name.
  TRY_ASSIGN(headers, (read<std::map<std::string, std::string>>(security, "app.security.", "headers")));
  config.app.security.headers.assign(headers.begin(), headers.end());
  TRY_ASSIGN(config.app.security.dangerous_disable_asset_csp_modification,
             read<bool>(security, "app.security.", "dangerousDisableAssetCspModification"));
  Json asset_protocol;
  TRY_ASSIGN(asset_protocol, read<Json>(security, "app.security.", "assetProtocol"));
  TRY_ASSIGN(config.app.security.asset_protocol.enabled,
             read<bool>(asset_protocol, "app.security.assetProtocol.", "enable"));
  TRY_ASSIGN(config.app.security.asset_protocol.scope,
             (read<std::vector<std::string>>(asset_protocol, "app.security.assetProtocol.", "scope")));
  std::string pattern;
  TRY_ASSIGN(pattern, read<std::string>(security, "app.security.", "pattern"));
  // Every value other than "brownfield", including an unknown or misspelt one, turns isolation on.
  config.app.security.isolation = pattern != "brownfield";
  TRY_ASSIGN(config.app.security.freeze_prototype, read<bool>(security, "app.security.", "freezePrototype"));

  // Build section: the development address must be an absolute URL.
  Json build;
  TRY_ASSIGN(build, read<Json>(root, "", "build"));
  std::string dev_url;
  TRY_ASSIGN(dev_url, read<std::string>(build, "build.", "devUrl"));
  auto parsed = Url::parse(dev_url);
  if (!parsed) return tl::unexpected(fmt::format("configuration: `build.devUrl` is not a URL: {}", parsed.error()));
  // Keeps the parser's serialized form, which can differ from the text in the JSON.
  config.build.dev_url = parsed->href();
  TRY_ASSIGN(config.build.frontend_dist, read<std::string>(build, "build.", "frontendDist"));

  // Bundle section.
  Json bundle;
  TRY_ASSIGN(bundle, read<Json>(root, "", "bundle"));
  TRY_ASSIGN(config.bundle.icons, (read<std::vector<std::string>>(bundle, "bundle.", "icon")));
  TRY_ASSIGN(config.bundle.license, read<std::string>(bundle, "bundle.", "license"));
  // This block is optional. Without it the mode stays an empty string and silent keeps its default
  // of true; once present, both keys are required.
  if (bundle.contains("windows") && bundle["windows"].contains("webviewInstallMode")) {
    const Json& mode = bundle["windows"]["webviewInstallMode"];
    TRY_ASSIGN(config.bundle.webview_install_mode,
               read<std::string>(mode, "bundle.windows.webviewInstallMode.", "type"));
    TRY_ASSIGN(config.bundle.webview_install_silent, read<bool>(mode, "bundle.windows.webviewInstallMode.", "silent"));
  }

  // Plugin settings.
  Json plugins;
  TRY_ASSIGN(plugins, read<Json>(root, "", "plugins"));
  // No key is read from this section by name, so its type needs its own check; it.key() would
  // throw on a list.
  if (!plugins.is_object()) return tl::unexpected(std::string("configuration: `plugins` must be an object"));
  for (auto it = plugins.begin(); it != plugins.end(); ++it) config.plugins.emplace(it.key(), it.value());
  return config;
}

Result<ApplicationContext> generate_context(const EmbeddedAssets& assets) {
  auto configuration = application_configuration();
  if (!configuration) return propagate(configuration);

  auto provider = std::make_shared<const AssetProvider>(assets);

  auto version = parse_semantic_version(configuration->version);
  if (!version) {
    return tl::unexpected(fmt::format("invalid version `{}`: {}", configuration->version, version.error()));
  }
  // The name is copied, not moved, because the configuration itself goes into the context further
  // down.
  PackageInformation package{.name = configuration->product_name,
                             .version = std::move(*version),
                             .authors = kAuthors,
                             .description = kDescription,
                             .package_name = kPackageName};

  auto authority = build_authority();
  if (!authority) return propagate(authority);

  // The initializers must follow the order in which ApplicationContext declares its fields. The
  // authority is a unique_ptr, so the finished context can be moved but not copied.
  return ApplicationContext{.configuration = std::move(*configuration),
                            .package_info = std::move(package),
                            .default_window_icon = default_window_icon(),
                            .tray_icon = std::nullopt,
                            .authority = std::move(*authority),
                            .page_api_scripts = std::nullopt,
                            .assets = std::move(provider)};
}

}  // namespace tessaran::config
