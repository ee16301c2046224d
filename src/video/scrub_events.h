#pragma once

// The page's scrub requests ("video-frames-open", "-seek", "-close") in the program:
// read on the bridge's thread, the download, probes and extraction left to tasks.
//
//   handle_video_frames_event(preparation, name, payload, url_allowed, spawn);

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "video/copy_video_request.h"
#include "video/scrub_session.h"

namespace tessaran::video {

struct ScrubFrontHooks {
  UrlCheck url_allowed;
  std::function<void()> play_haptic_tick;
};

// Front over explicit engines (tests); `spawn` starts a detached task.
void handle_video_frames_event(const ScrubPreparation& preparation, std::string_view name,
                               const nlohmann::ordered_json& payload, const UrlCheck& url_allowed,
                               const std::function<void(std::function<void()>)>& spawn);

void handle_video_frames_event(const framework::App& app, std::string_view name, const nlohmann::ordered_json& payload,
                               const ScrubFrontHooks& hooks);

ScrubPreparation scrub_preparation_for(const framework::App& app, std::function<void()> play_haptic_tick = {});

// The scrub state script for one page that has just loaded.
std::string scrub_state_page_script(const framework::App& app);

// Empties the scrub cache folder that earlier runs left (at start).
void reset_scrub_work_folders(const framework::App& app);

}  // namespace tessaran::video
