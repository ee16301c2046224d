#pragma once

// Signed-out grace, session expiry and heal. A product tab that lands on the log-in
// page, or whose page reports no signed-in user, is either healed (the vault written
// back into the jar and the tab brought back) when the backend confirms the session,
// or the shell page is told that the session expired.
//
//   // the navigation handler, on a log-in-page navigation:
//   auto generation = ++*counter;
//   start_signed_out_grace_check({app, label, counter, generation});

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.h"
#include "framework/app.h"
#include "session/verify.h"

namespace tessaran::session {

// What the heal and the checks need of the product tabs and the page bridge. The
// program hands these in at setup; an operation left unset does nothing (a page is
// then never a log-in page, no tab is recovered, no recorded URL is forgotten).
struct SessionNeighbours {
  std::function<bool(const Url& url)> is_log_in_page;
  // Navigates `home` to the product home, another tab to its last product URL, or reloads it.
  std::function<void(const framework::App& app, const std::string& label)> restore_tab_location;
  // Empties the map from tab label to last product URL.
  std::function<void(const framework::App& app)> forget_recorded_tab_urls;
  // Seconds since 1970 until which the server-error cooldown holds; 0: none.
  std::function<std::int64_t()> server_error_cooldown_until;
  // Deletes the shell settings snapshot (and bumps its generation, so a queued save
  // does not bring it back).
  std::function<Result<void>(const framework::App& app)> discard_settings_snapshot;
};
SessionNeighbours session_neighbours();
void install_session_neighbours(SessionNeighbours neighbours);

enum class HealSignal { SignedOutUrl, PageReportedAnonymous };
std::string_view heal_signal_name(HealSignal signal);

struct SignedOutGraceCheck {
  framework::App app;
  std::string label;
  std::shared_ptr<std::atomic<std::uint64_t>> navigation_generation;
  std::uint64_t generation = 0;
};

struct AnonymousSessionCheck {
  framework::App app;
  std::string label;
  Url url;
};

// Thread bodies.
void check_signed_out_grace(const SignedOutGraceCheck& check);
void expire_anonymous_webview_session(const AnonymousSessionCheck& check);
// Each on a new detached thread.
void start_signed_out_grace_check(SignedOutGraceCheck check);
void start_anonymous_session_check(AnonymousSessionCheck check);

SessionVerdict session_liveness_after_vault_restore();
void heal_signed_out_webview(const framework::App& app, const std::string& label, const Url& url, HealSignal signal);
void report_session_expired();
void emit_auth_session_expired(const framework::App& app, std::string_view context);
void forget_recorded_tab_urls(const framework::App& app);

// Tests only: forget the last heal.
void reset_heal_state_for_test();
// Tests only: waits (up to `limit`) until no grace or anonymous check is running, so none
// outlives the test's server and clock; false when one still runs.
bool wait_for_session_checks_for_test(std::chrono::milliseconds limit);

}  // namespace tessaran::session
