#pragma once

// The app command `verify_tessaran_session`: reads the session cookies, asks
// `auth/verify` when a refresh cookie is there, and acts on the verdict: a confirmed
// sign-in ends the post-logout quiet window, caches `userData` and saves the vault; an
// unsure answer counts as signed in and saves the vault; a confirmed sign-out clears
// the vault and the crash-report identity.
//
//   add_session_commands(table);   // registers it as a task command

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::session {

inline constexpr std::string_view kSignedOutMarkerName = "tessaran-signed-out";

Result<void> add_session_commands(framework::CommandTable& table);

// The command's body; blocks for the cookie read and the request.
Result<bool> verify_tessaran_session(const framework::App& app, const std::optional<std::string>& native_user_agent);
void verify_tessaran_session_command(framework::Invoke& call);

Result<std::filesystem::path> signed_out_marker_path();
// Ends the quiet window only when `signed_out_at` still holds `seen` (the value the
// caller read when it started), then deletes the sign-out marker. False when a newer
// sign-out stands.
bool end_post_logout_quiet_window(std::int64_t seen);
void tag_session_verdict(std::string_view word, bool user_data_present);
void clear_crash_report_user();
void reset_user_summary_tags();
std::optional<nlohmann::ordered_json> extract_verify_user_data(std::string_view body);

}  // namespace tessaran::session
