#pragma once

// JSON for access-control data, read with the base strict reader: one document, no
// trailing text, and no object with the same key twice (a plain parse would keep one
// of them silently).

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tessaran::acl {

[[nodiscard]] Result<nlohmann::json> parse_acl_json(std::string_view text);

}  // namespace tessaran::acl
