#pragma once

// The access-control files of config/, embedded at build time (acl_sources.cpp is
// generated). Read them through acl_tables.h.

#include <array>
#include <string_view>

namespace tessaran::config::generated {

extern const std::string_view kPluginManifests;
extern const std::string_view kDefaultCapability;
// desktop-overlay-events, about-window, feedback-window, preferences-window,
// product-tab-notifications, local-image-bridge, shell-notification-probe,
// audit-mirror, braze-mirror: the order setup adds them in.
extern const std::array<std::string_view, 9> kRuntimeCapabilities;

}  // namespace tessaran::config::generated
