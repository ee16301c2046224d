#pragma once

// A capability: which webviews (by label pattern), on which pages, may use which
// permissions. Parsed from its JSON text:
//
//   {"identifier": "about-window", "webviews": ["about"],
//    "permissions": ["core:window:allow-close", "allow-clear-app-data"]}
//
// Fields: identifier (required), description, remote {urls: [...]}, local (true when
// absent), windows, webviews, permissions (required), platforms. Keys that are not
// fields ("$schema") are ignored; a field of the wrong type, a label or URL pattern
// that does not compile, or an unknown platform is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/acl/label_pattern.h"
#include "framework/acl/url_pattern.h"

namespace tessaran::acl {

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<UrlPattern> remote_urls;  // in the order written
  std::vector<LabelPattern> windows;    // sorted
  std::vector<LabelPattern> webviews;   // sorted
  std::vector<std::string> permissions;
  std::optional<std::vector<std::string>> platforms;

  // False when `platforms` is given and does not name this system.
  bool applies_here() const;
};

[[nodiscard]] Result<Capability> parse_capability(std::string_view json_text);

}  // namespace tessaran::acl
