/*
 * Turns the embedded access-control JSON into an authority and a list of capability texts. The
 * plugin manifests are parsed first, the application's own manifest is derived from the command
 * table and joins them, and the authority created from that table then takes in the default
 * capability. Independently of this, the runtime capability texts lose their loopback origins
 * unless the API base is itself on a loopback host.
 */
#include "config/acl_tables.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/url/url.h"
#include "config/acl_sources.h"
#include "config/command_table.h"

namespace tessaran::config {

std::string_view product_web_host() { return TESSARAN_PRODUCT_WEB_HOST; }

Result<acl::ManifestTable> permission_manifests() {
  auto table = acl::parse_plugin_manifests(generated::kPluginManifests);
  if (!table) return propagate(table);
  auto app = acl::app_manifest(acl_command_names());
  if (!app) return fail(fmt::format("manifest `{}`: {}", acl::kAppManifestKey, app.error()));
  table->emplace(std::string(acl::kAppManifestKey), std::move(*app));
  return table;
}

Result<std::unique_ptr<acl::Authority>> build_authority() {
  auto manifests = permission_manifests();
  if (!manifests) return propagate(manifests);
  auto authority = acl::Authority::create(std::move(*manifests));
  if (!authority) return propagate(authority);
  if (auto r = (*authority)->add_capability(generated::kDefaultCapability); !r) return propagate(r);
  return authority;
}

bool is_loopback_url(std::string_view url) {
  // A remote URL pattern's "*" port is not a URL port: read the host without it.
  std::string text(url);
  if (auto star = text.find(":*/"); star != std::string::npos) text.erase(star, 2);
  auto parsed = Url::parse(text);
  if (!parsed || !parsed->host()) return false;
  const std::string& host = *parsed->host();
  // The parser writes IPv4 hosts as four decimal numbers; "127.x.example" is a name.
  const bool ipv4 = host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."));
}

std::vector<std::string> runtime_capabilities_for(std::string_view api_base) {
  const bool local_run = is_loopback_url(api_base);
  std::vector<std::string> out;
  for (std::string_view text : generated::kRuntimeCapabilities) {
    auto document = json_depth::parse_bounded<nlohmann::ordered_json>(text);
    auto remote = document.is_object() ? document.find("remote") : document.end();
    // A text without a list of remote URLs has nothing to filter and goes out byte for byte, as
    // does each text in a local run.
    if (local_run || remote == document.end() || !remote->is_object() || !remote->contains("urls") ||
        !(*remote)["urls"].is_array()) {
      out.emplace_back(text);
      continue;
    }
    auto& urls = (*remote)["urls"];
    const std::size_t before = urls.size();
    nlohmann::ordered_json kept = nlohmann::ordered_json::array();
    for (const auto& pattern : urls) {
      if (!pattern.is_string() || !is_loopback_url(pattern.get<std::string>())) kept.push_back(pattern);
    }
    if (kept.size() == before) {
      out.emplace_back(text);
      continue;
    }
    urls = std::move(kept);
    // Only a text that lost a pattern is written anew; ordered_json keeps its members in their
    // source order.
    out.push_back(document.dump(2) + "\n");
  }
  return out;
}

}  // namespace tessaran::config
