#pragma once

// One text secret per (schema, item) in the desktop's Secret Service, through libsecret.
// Blocking D-Bus calls: never on the main thread. Without a session bus both fail at
// once instead of letting D-Bus try to start one.

#include <optional>
#include <string>

#include "base/result.h"

namespace tessaran::platform::gtk {

// The stored secret; none when the service answers but holds none.
Result<std::optional<std::string>> secret_service_lookup(const std::string& schema, const std::string& item);
Result<void> secret_service_store(const std::string& schema, const std::string& item, const std::string& label,
                                  const std::string& secret);

}  // namespace tessaran::platform::gtk
