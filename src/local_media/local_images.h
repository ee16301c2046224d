#pragma once

// Opening local pictures and videos: a path is checked (extension, kind, size and the
// signature of its first bytes), registered under a fresh random id for 30 minutes,
// queued for the shell's front end and announced to `main`. Pages only ever see the id
// and a tessaran-local URL made of it; refusals become in-page notices.
//
//   auto result = open_local_media(app, "/home/me/Pictures/Holiday.JPEG");
//   if (result.opened || result.reported) show_main_window(app);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "local_media/local_media_state.h"
#include "local_media/media_files.h"
#include "notifications/notifications.h"

namespace tessaran::local_media {

inline constexpr std::string_view kLocalImagesTarget = "tessaran_desktop_lib::local_images";
inline constexpr std::string_view kOpenLocalImageEvent = "tessaran://open-local-image";
inline constexpr std::string_view kShellWindowLabel = "main";

struct OpenResult {
  bool opened = false;    // registered and announced
  bool reported = false;  // refused, and the refusal was shown or held back
};

OpenResult open_local_media(const framework::App& app, const std::filesystem::path& path);

// A copy of the entry registered under exactly `id`, expired ones dropped first.
std::optional<LocalImageEntry> find_local_image(LocalImageOpenState& state, std::string_view id);
// Drops every entry 1800 s old or more at `now`.
void evict_expired_local_images(std::unordered_map<std::string, LocalImageEntry>& files, Clock::SteadyTime now);

// "tessaran-local://localhost/{id}/{image|video}.{ext}".
std::string local_image_url(std::string_view id, bool is_video, std::string_view extension);
// {"id", "imageUrl"[, "mediaKind": "video"]}.
nlohmann::ordered_json pending_image_open_json(const PendingImageOpen& open);

// Shows the refusal's notice, or holds it until the front end first takes its opens.
// False (nothing reported) when the path names nothing that can be stat'ed.
bool report_local_import_rejection(const framework::App& app, const std::filesystem::path& path,
                                   LocalImportRejectReason reason, std::uint64_t limit);
// The in-page notice of one refusal, in the current language.
notifications::Notice local_import_notice(const framework::App& app, const LocalImportRejection& rejection);
void post_local_import_notice(const framework::App& app, const LocalImportRejection& rejection);

// Commands.
// The pending opens, oldest first; held-back refusals are shown on the way.
nlohmann::ordered_json take_pending_local_image_opens(const framework::App& app, LocalImageOpenState& state);
// "data:{mime};base64,..." of a registered image, or one of the command's error texts.
Result<std::string> read_local_image(LocalImageOpenState& state, std::string_view id);

}  // namespace tessaran::local_media
