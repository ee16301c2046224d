/*
 * Copies the engine's scrub sessions into a plain snapshot, writes that snapshot as compact JSON
 * by hand and sends it, wrapped in a script, to the webviews. The locks are held only while the
 * snapshot is made; JSON, script and evaluation work on the copy, so a slow page does not hold up
 * the sessions. The sessions lock is taken first and the failures lock inside it, so code that
 * needs both must keep that order.
 */
#include "video/scrub_state.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "framework/app.h"

namespace tessaran::video {
namespace {

// Grows outwards from the focus frame until a number is missing on either side, so frames beyond a
// gap are not reported. With frames 3, 4, 5 and 8 extracted, focus 4 gives 3 to 5 and focus 6
// gives nothing. It reads the live session, so the caller must hold the sessions lock.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ready_run(const ScrubSession& session) {
  const auto& set = session.extracted;
  std::uint32_t f = session.focus_frame;
  if (!set.contains(f)) return std::nullopt;
  std::uint32_t from = f;
  while (from > 0 && set.contains(from - 1)) --from;
  std::uint32_t to = f;
  while (to < UINT32_MAX && set.contains(to + 1)) ++to;
  return std::pair{from, to};
}

}  // namespace

std::string shortest_f32_text(float value) {
  if (!std::isfinite(value)) return "null";
  // Room for any finite float in fixed notation, which is why the result's error code is not
  // looked at: the largest takes 39 digits, the smallest subnormal 47 characters.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // 30 comes out as "30" and becomes "30.0", while 29.97 already has its point.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

ScrubSessionsState scrub_sessions_snapshot(ScrubEngine& engine) {
  ScrubSessionsState state;
  auto sessions = engine.sessions.lock();
  if (!sessions) return state;
  for (const auto& [id, session] : **sessions) {
    ScrubSessionView view;
    view.phase = session.phase;
    view.token = session.token;
    view.frame_count = session.frames ? static_cast<std::uint32_t>(session.frames->size()) : 0;
    if (session.facts) {
      view.fps = session.facts->frame_rate;
      view.width = session.facts->width;
      view.height = session.facts->height;
      view.duration_us = session.facts->duration_us;
    }
    view.code = session.code;
    if (auto run = ready_run(session)) {
      view.ready_from = run->first;
      view.ready_to = run->second;
    }
    state.sessions.emplace(id, std::move(view));
  }
  if (auto failures = engine.failures.lock()) {
    for (const auto& failure : **failures) {
      // A live session hides a recorded failure of the same id, and of two failures with one id
      // the first stays.
      if (state.sessions.contains(failure.id)) continue;
      ScrubSessionView view;
      view.phase = ScrubPhase::failed;
      view.code = failure.code;
      state.sessions.emplace(failure.id, std::move(view));
    }
  }
  return state;
}

void scrub_state_json(const ScrubSessionsState& state, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{{\"schema\":{},\"sessions\":{{", state.schema);
  bool first = true;
  for (const auto& [id, view] : state.sessions) {
    if (!first) out += ',';
    first = false;
    // The JSON library does the escaping; the replace handler swaps invalid UTF-8 for the
    // replacement character where the default would throw.
    out += nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    fmt::format_to(std::back_inserter(out), ":{{\"phase\":\"{}\"", scrub_phase_name(view.phase));
    if (view.token) {
      out += ",\"token\":";
      out += nlohmann::json(*view.token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    fmt::format_to(std::back_inserter(out), ",\"frameCount\":{}", view.frame_count);
    if (view.fps) out += ",\"fps\":" + shortest_f32_text(*view.fps);
    if (view.width) fmt::format_to(std::back_inserter(out), ",\"width\":{}", *view.width);
    if (view.height) fmt::format_to(std::back_inserter(out), ",\"height\":{}", *view.height);
    if (view.duration_us) fmt::format_to(std::back_inserter(out), ",\"durationUs\":{}", *view.duration_us);
    if (view.ready_from && view.ready_to) {
      fmt::format_to(std::back_inserter(out), ",\"readyFrom\":{},\"readyTo\":{}", *view.ready_from, *view.ready_to);
    }
    if (view.code) fmt::format_to(std::back_inserter(out), ",\"code\":\"{}\"", scrub_code_name(*view.code));
    out += '}';
  }
  out += "}}";
}

std::string scrub_state_script(std::string_view json) {
  std::string script(kScrubStateScript);
  constexpr std::string_view placeholder = "__STATE_JSON__";
  // The search resumes after the inserted JSON, so a placeholder that happens to stand inside an
  // id is left alone and the loop ends.
  for (auto at = script.find(placeholder); at != std::string::npos; at = script.find(placeholder, at + json.size())) {
    script.replace(at, placeholder.size(), json);
  }
  return script;
}

void push_scrub_state(ScrubEngine& engine, const ScrubPageTarget& target) {
  std::string json;
  json.reserve(128);
  scrub_state_json(scrub_sessions_snapshot(engine), json);
  const std::string script = scrub_state_script(json);
  for (const auto& label : target.labels()) {
    if (label == "main" || label == "preferences") continue;
    auto done = target.eval(label, script);
    if (!done) {
      log::debug("tessaran_desktop_lib::ffmpeg::scrub", "could not push the scrub state to tab {}: {}", label,
                 done.error());
    }
  }
}

ScrubPageTarget app_page_target(const framework::App& app) {
  return ScrubPageTarget{
      [app] { return app.webview_labels(); },
      [app](const std::string& label, const std::string& script) -> Result<void> {
        auto webview = app.get_webview(label);
        if (!webview) return fail(fmt::format("no webview `{}`", label));
        return webview->eval(script);
      },
  };
}

void push_scrub_state(const framework::App& app) {
  auto* engine = app.try_state<ScrubEngine>();
  if (engine == nullptr) return;
  push_scrub_state(*engine, app_page_target(app));
}

}  // namespace tessaran::video
