#pragma once

// A page's request to copy a video file to the clipboard: decoded and checked here,
// copied by the downloader (a neighbour), one copy at a time across all tabs.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/url/url.h"

namespace tessaran::video {

// Whether the shell may fetch the URL as a product video (the bridge's host policy).
using UrlCheck = std::function<bool(const Url&)>;

// Index order of the reply codes.
enum class CopyVideoCode { HostNotAllowed, DownloadFailed, ClipboardFailed, Unsupported, Busy };
std::string_view copy_video_code_text(CopyVideoCode code);

struct CopyVideoRequest {
  std::string id;
  Url url;
  std::string file_name;
};

// 1 to 64 ASCII letters, digits, "-" and "_".
std::optional<std::string> copy_video_request_id(const nlohmann::ordered_json& payload);
// stem.extension from the page's name and MIME type.
std::string copy_video_file_name(std::string_view filename, std::string_view mime_type);
// The request, or the code to answer (the id is valid already).
std::variant<CopyVideoRequest, CopyVideoCode> read_copy_video_request(const std::string& id,
                                                                      const nlohmann::ordered_json& payload,
                                                                      const UrlCheck& url_allowed);

// Set while a copy runs; the copy clears it when it ends.
std::atomic<bool>& copy_video_busy();

}  // namespace tessaran::video
