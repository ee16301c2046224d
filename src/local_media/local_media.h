#pragma once

// Local media's entry points for the rest of the program: the launch and second-start
// file arguments, the media pickers, and the seven page commands.
//
//   bool shown = offer_local_files(app, launch_args);     // setup, second start
//   (void)add_local_media_commands(table);                // build_command_table()
//   builder.register_uri_scheme("tessaran-local", local_scheme_handler(), ...);

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/dispatch.h"
#include "local_media/local_images.h"
#include "local_media/local_media_state.h"
#include "local_media/local_scheme.h"
#include "local_media/loopback_media.h"
#include "platform/platform.h"

namespace tessaran::local_media {

// Every argument that neither begins with "-" nor contains "://", first to
// open_local_media, then in a second pass to open_local_designs. True when any file was
// opened or a refusal reported (the caller then shows the main window).
bool offer_local_files(const framework::App& app, const std::vector<std::string>& args);

// The picker of a product page: one image or video, title and the three filters in the
// current language, modal to `parent_label`'s window when given.
platform::FilePickSpec local_media_pick_spec(const framework::App& app, std::optional<std::string> parent_label);
// Blocking, never on the main thread: shows the picker (on the main thread) and opens
// the chosen file. True when it was opened.
bool pick_and_queue_local_media(const framework::App& app, std::optional<std::string> parent_label);

Result<void> add_local_media_commands(framework::CommandTable& table);

}  // namespace tessaran::local_media
