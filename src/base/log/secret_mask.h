#pragma once

// The log library's side of the program's registered secrets (register_secret in log.h).

#include <string>

namespace tessaran::log::detail {

// Replaces every registered secret, in every form register_secret names, with
// "[redacted]"; true when any was found.
bool mask_registered_secrets(std::string& text);

}  // namespace tessaran::log::detail
