/*
 * Builds a snapshot of the export engine, writes it as JSON and delivers it to the pages. The text
 * is assembled by hand in a fixed key order, which lets push_export_state compare it with the last
 * pushed text and stay quiet when nothing changed. Two webviews receive the state as an event and
 * the rest as a script with the JSON placed inside; export_state_page_script returns that same
 * script on request. Optional values that are unset are left out rather than written as null.
 */
#include "video/export_state.h"

#include <iterator>

#include <fmt/format.h>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "video/scrub_state.h"

namespace tessaran::video {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib::ffmpeg";

void append_string(std::string& out, std::string_view text) {
  // The replace handler substitutes invalid UTF-8 with U+FFFD. The default handler would throw, so
  // one badly encoded file name could stop the whole state from being written.
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, std::string_view key) {
  // Writes the comma first, so an object must already have a member. That is why each object below
  // opens with a literal first key.
  out += ',';
  append_string(out, key);
  out += ':';
}

void append_bool(std::string& out, std::string_view key, const std::optional<bool>& value) {
  if (!value) return;
  append_key(out, key);
  out += *value ? "true" : "false";
}

void append_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  append_key(out, key);
  append_string(out, *value);
}

}  // namespace

std::vector<std::string> export_codec_list(const InstalledToolComponent& component) {
  // "copy" needs no encoder and is listed for every component. Each other codec is listed once, as
  // soon as one of its candidate encoders is found in the component; the break prevents
  // duplicates.
  std::vector<std::string> codecs{"copy"};
  for (auto [codec, depth] :
       {std::pair{VideoCodec::h264, 8u}, std::pair{VideoCodec::hevc, 10u}, std::pair{VideoCodec::prores, 10u},
        std::pair{VideoCodec::vp9, 8u}, std::pair{VideoCodec::gif, 8u}}) {
    for (auto name : encoder_candidates(codec, depth, true, kBuildFamily)) {
      if (capability_contains(component.encoders, name)) {
        codecs.emplace_back(codec_name(codec));
        break;
      }
    }
  }
  return codecs;
}

MediaExportState build_media_export_state(ExportEngine& engine) {
  MediaExportState state;
  std::optional<InstalledToolComponent> component;
  // Each lock lasts only for its own statement and the value is copied out, so no two are held
  // together. The parts may therefore come from slightly different moments.
  if (auto held = engine.component.lock()) component = **held;
  if (auto progress = engine.install_progress.lock()) state.component.progress = **progress;
  if (auto error = engine.install_error.lock()) state.component.code = **error;

  auto row = current_platform_manifest();
  const auto system = system_tools();
  // The system's tools count as published while they are there to run.
  const bool published = row && (component_published(*row) || (system && system_tools_present(*system)));
  state.component.available = published;
  // The order sets the precedence: an installed component reads "ready" even if an old install
  // error is still stored, and running progress hides an earlier failure. The code itself is still
  // written out whenever it is set.
  if (!published) {
    state.component.status = "unavailable";
  } else if (component) {
    state.component.status = "ready";
  } else if (state.component.progress) {
    state.component.status = "installing";
  } else if (state.component.code) {
    state.component.status = "failed";
  } else {
    state.component.status = "absent";
  }
  // Before anything is installed, this names the version that would be used.
  state.component.version =
      component ? component->version : std::string(system ? kSystemToolVersion : kComponentVersion);
  if (component) state.codecs = export_codec_list(*component);
  if (auto jobs = engine.jobs.lock()) {
    for (const auto& entry : **jobs) state.jobs.push_back(entry.job);
  }
  return state;
}

std::string export_job_json(const ExportJob& job) {
  std::string out = "{\"id\":";
  append_string(out, job.id);
  append_key(out, "phase");
  append_string(out, export_phase_name(job.phase));
  if (job.progress) {
    append_key(out, "progress");
    // Written as 32-bit text because a float widened to double prints its rounding noise: 0.1
    // would come out as 0.10000000149011612.
    out += shortest_f32_text(*job.progress);
  }
  append_text(out, "fileName", job.file_name);
  if (job.container) append_text(out, "container", std::string(container_name(*job.container)));
  if (job.codec) append_text(out, "codec", std::string(codec_name(*job.codec)));
  append_text(out, "encoder", job.encoder);
  append_bool(out, "hardware", job.hardware);
  append_bool(out, "toneMapped", job.tone_mapped);
  if (job.delivery) append_text(out, "delivery", std::string(delivery_name(*job.delivery)));
  append_bool(out, "trimmed", job.trimmed);
  if (job.upload) {
    const auto& upload = *job.upload;
    append_key(out, "upload");
    out += "{\"temporalPath\":";
    append_string(out, upload.temporal_path);
    append_text(out, "mimeType", upload.mime_type);
    append_text(out, "fileName", upload.file_name);
    fmt::format_to(std::back_inserter(out), ",\"bytes\":{}", upload.bytes);
    if (upload.duration_ms) fmt::format_to(std::back_inserter(out), ",\"durationMs\":{}", *upload.duration_ms);
    out += '}';
  }
  append_text(out, "code", job.code);
  append_bool(out, "retryable", job.retryable);
  out += '}';
  return out;
}

// Appends to out without clearing it, so callers pass an empty string when they want the JSON
// alone.
void media_export_state_json(const MediaExportState& state, std::string& out) {
  fmt::format_to(std::back_inserter(out), "{{\"schema\":{},\"component\":{{\"status\":", state.schema);
  append_string(out, state.component.status);
  append_key(out, "available");
  out += state.component.available ? "true" : "false";
  append_text(out, "version", state.component.version);
  if (state.component.progress) {
    append_key(out, "progress");
    out += shortest_f32_text(*state.component.progress);
  }
  if (state.component.code) append_text(out, "code", std::string(job_error_code(*state.component.code)));
  out += "},\"codecs\":[";
  for (std::size_t i = 0; i < state.codecs.size(); ++i) {
    if (i > 0) out += ',';
    append_string(out, state.codecs[i]);
  }
  out += "],\"jobs\":[";
  for (std::size_t i = 0; i < state.jobs.size(); ++i) {
    if (i > 0) out += ',';
    out += export_job_json(state.jobs[i]);
  }
  out += "]}";
}

std::string export_state_script(std::string_view json) {
  std::string script(kExportStateScript);
  constexpr std::string_view kPlaceholder = "__STATE_JSON__";
  // Replaces only the first placeholder. The JSON goes in without quotes, so the script sees an
  // object literal and not a string.
  if (auto at = script.find(kPlaceholder); at != std::string::npos) script.replace(at, kPlaceholder.size(), json);
  return script;
}

void push_export_state(ExportEngine& engine, const ExportPageTarget& pages) {
  std::string json;
  media_export_state_json(build_media_export_state(engine), json);
  // The lock covers only the comparison and the update, and is released before any page is called.
  // The text is stored before delivery, so a second push with the same state returns early.
  if (auto last = engine.last_pushed_state.lock()) {
    if (**last == json) return;
    **last = json;
  }
  if (pages.emit) {
    // The event takes a JSON value, so the text is parsed back; ordered_json keeps the key order.
    auto payload = json_depth::parse_bounded<nlohmann::ordered_json>(json);
    for (const char* label : {"main", "preferences"}) (void)pages.emit(label, std::string(kExportStateEvent), payload);
  }
  if (!pages.labels || !pages.eval) return;
  const std::string script = export_state_script(json);
  for (const auto& label : pages.labels()) {
    // These two already got the event above.
    if (label == "main" || label == "preferences") continue;
    // A tab that fails is logged and the loop goes on, so the remaining tabs still get the state.
    if (auto done = pages.eval(label, script); !done) {
      log::debug(kTarget, "could not push the media export state to tab {}: {}", label, done.error());
    }
  }
}

void push_export_state(ExportEngine& engine) {
  auto services = engine_services(engine);
  // Without services the empty target has no functions set, so nothing is sent, though the state
  // is still recorded as pushed.
  push_export_state(engine, services ? services->pages : ExportPageTarget{});
}

// Neither reads nor updates last_pushed_state, so asking for this script never suppresses a later
// push.
std::string export_state_page_script(ExportEngine& engine) {
  std::string json;
  media_export_state_json(build_media_export_state(engine), json);
  return export_state_script(json);
}

}  // namespace tessaran::video
