#include "config/acl_tables.h"

#include <fmt/format.h>

#include "config/acl_sources.h"
#include "config/command_table.h"

namespace tessaran::config {

std::string_view product_web_host() { return TESSARAN_PRODUCT_WEB_HOST; }

Result<acl::ManifestTable> permission_manifests() {
  auto table = acl::parse_plugin_manifests(generated::kPluginManifests);
  if (!table) return tl::unexpected(table.error());
  auto app = acl::app_manifest(acl_command_names());
  if (!app) return fail(fmt::format("manifest `{}`: {}", acl::kAppManifestKey, app.error()));
  table->emplace(std::string(acl::kAppManifestKey), std::move(*app));
  return table;
}

Result<std::unique_ptr<acl::Authority>> build_authority() {
  auto manifests = permission_manifests();
  if (!manifests) return tl::unexpected(manifests.error());
  auto authority = acl::Authority::create(std::move(*manifests));
  if (!authority) return tl::unexpected(authority.error());
  if (auto r = (*authority)->add_capability(generated::kDefaultCapability); !r) return tl::unexpected(r.error());
  return authority;
}

const std::array<std::string_view, 9>& runtime_capabilities() { return generated::kRuntimeCapabilities; }

Result<void> add_runtime_capabilities(acl::Authority& authority) {
  for (auto text : generated::kRuntimeCapabilities) {
    if (auto r = authority.add_capability(text); !r) return r;
  }
  return {};
}

}  // namespace tessaran::config
