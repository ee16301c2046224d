#pragma once

// The per-process bridge token: 32 lower-case hex digits (a version-4 UUID without
// hyphens), made once from the system's cryptographic source on first use. It goes
// only into the tabs' page scripts and the checks of shell-message URLs; it is never
// logged, written or sent anywhere else.

#include <string>

namespace tessaran::tabs {

// Ends the process when the random source cannot be started.
const std::string& bridge_token();

}  // namespace tessaran::tabs
