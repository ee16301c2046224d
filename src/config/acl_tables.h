#pragma once

// The access-control data compiled into the program: the permission manifests, the
// `default` capability resolved into the initial authority, and the nine capability
// texts that setup adds one by one.
//
//   auto authority = config::build_authority();            // with the context
//   ...
//   for (const auto& text : config::runtime_capabilities_for(api_base)) ...  // setup adds each
//
// Every value here is a constant of the build; a failure means a broken build, and
// the caller stops the program with the error text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/acl/authority.h"
#include "framework/acl/manifest.h"

namespace tessaran::config {

// The host of the product's web origin (a build setting).
std::string_view product_web_host();

// `__app-acl__` from the command names, and the plugins' manifests.
[[nodiscard]] Result<acl::ManifestTable> permission_manifests();

// The authority as the generated context holds it: manifests and `default` only.
[[nodiscard]] Result<std::unique_ptr<acl::Authority>> build_authority();

// The nine capability texts, in the order setup adds them, for a program that talks to `api_base`: their loopback page
// origins (localhost, 127.0.0.1, [::1], any port) stand only when the API base itself is a loopback address, as in a
// local run; otherwise they are left out.
std::vector<std::string> runtime_capabilities_for(std::string_view api_base);

// Whether the URL's host is a loopback name or address; false when it does not parse.
bool is_loopback_url(std::string_view url);

}  // namespace tessaran::config
