#pragma once

// The export state pages see (schema 3): the component's status, the codecs that can
// be exported now and the jobs, as exact compact JSON; pushed to every page after a
// change, identical texts skipped.
//
//   push_export_state(engine);  // any thread, no engine lock held

#include <string>
#include <string_view>
#include <vector>

#include "video/export_engine.h"
#include "video/export_services.h"

namespace tessaran::video {

inline constexpr std::string_view kExportStateEvent = "tessaran://media-export-state";
inline constexpr std::string_view kExportStateScript =
    "(() => {\n  const state = __STATE_JSON__;\n  try {\n    window.__tessaranDesktopExport && "
    "window.__tessaranDesktopExport.setState(state);\n  } catch (_e) {\n  }\n})();\n";

struct ComponentStatus {
  std::string status;
  bool available = false;
  std::string version;
  std::optional<float> progress;
  std::optional<ComponentError> code;
};

struct MediaExportState {
  std::uint32_t schema = 3;
  ComponentStatus component;
  std::vector<std::string> codecs;
  std::vector<ExportJob> jobs;
};

// "copy" first, then each codec one of whose candidates the component offers.
std::vector<std::string> export_codec_list(const InstalledToolComponent& component);

MediaExportState build_media_export_state(ExportEngine& engine);
void media_export_state_json(const MediaExportState& state, std::string& out);
std::string export_job_json(const ExportJob& job);
std::string export_state_script(std::string_view json);

// Pushes the current state unless its text equals the last one pushed.
void push_export_state(ExportEngine& engine);
void push_export_state(ExportEngine& engine, const ExportPageTarget& pages);

// The page-load script for one tab; it leaves the last pushed text alone.
std::string export_state_page_script(ExportEngine& engine);

}  // namespace tessaran::video
