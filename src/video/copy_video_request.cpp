/*
 * Turns a page's JSON request into a checked CopyVideoRequest or a reply code. The id is read on
 * its own first, because read_copy_video_request takes it as already valid. That function checks
 * the three text fields, then the video type, then the URL against the caller's policy, and builds
 * the file name only once all of them pass. The one piece of state held here is the process-wide
 * busy flag.
 */
#include "video/copy_video_request.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace tessaran::video {
namespace {

// Unicode White_Space, and full stops when `dots` is set, from both ends.
std::string_view trim(std::string_view text, bool dots = false) {
  // begin starts past the end and end at zero, so text made only of trimmed characters gives an
  // empty view. A sequence that fails to decode is read as a space: it goes from the ends but
  // stays between other characters.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t scalar = utf8::next_scalar(text, pos).value_or(U' ');
    if (utf8::is_white_space(scalar) || (dots && scalar == U'.')) continue;
    begin = std::min(begin, at);
    end = pos;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Characters, not bytes: the limits count what the page wrote.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts before the first byte of the character after the limit, so a multi-byte sequence is not
// split. With a limit of 2, "aéb" is cut at byte 3 and gives "aé".
std::string utf8_prefix(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == characters) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

// Missing, non-string, blank and overlong values all give none. Trimming only decides blankness:
// the value returned keeps its outer spaces.
std::optional<std::string> text_field(const nlohmann::ordered_json& payload, const char* key, std::size_t limit) {
  if (!payload.contains(key) || !payload[key].is_string()) return std::nullopt;
  const auto& value = payload[key].get_ref<const std::string&>();
  if (trim(value).empty() || utf8_length(value) > limit) return std::nullopt;
  return value;
}

}  // namespace

std::string_view copy_video_code_text(CopyVideoCode code) {
  // Indexed by the enum's value, so the order must follow CopyVideoCode.
  static constexpr std::array<std::string_view, 5> kTexts{"host_not_allowed", "download_failed", "clipboard_failed",
                                                          "unsupported", "busy"};
  return kTexts[static_cast<std::size_t>(code)];
}

std::optional<std::string> copy_video_request_id(const nlohmann::ordered_json& payload) {
  if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_string()) return std::nullopt;
  const auto& id = payload["id"].get_ref<const std::string&>();
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return id;
}

// "C:\clips\My:Trip.MOV" loses its folders, becomes "My_Trip.MOV", splits into "My_Trip" and
// "mov", and ends as "My_Trip.mov".
std::string copy_video_file_name(std::string_view filename, std::string_view mime_type) {
  if (auto slash = filename.find_last_of("/\\"); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string cleaned;
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const auto c = static_cast<unsigned char>(filename[i]);
    // C1 controls (U+0080..U+009F) arrive as 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < filename.size() && static_cast<unsigned char>(filename[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(filename[i + 1]) >= 0x80) {
      // One underscore stands for both bytes; the extra step skips the second, which alone would
      // be broken UTF-8.
      cleaned += '_';
      ++i;
      continue;
    }
    const bool bad =
        c < 32 || c == 127 || std::string_view("\"*:<>?|").find(static_cast<char>(c)) != std::string_view::npos;
    cleaned += bad ? '_' : static_cast<char>(c);
  }
  const std::string name(trim(cleaned, true));
  std::string stem = name;
  std::string extension;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    const auto candidate = lower(std::string_view(name).substr(dot + 1));
    for (std::string_view known : {"mp4", "mov", "mkv", "m4v", "avi", "webm"}) {
      if (candidate == known) {
        extension = candidate;
        stem = name.substr(0, dot);
      }
    }
  }
  // An ending outside the known list stays in the stem: "clip.txt" sent as "video/webm;
  // codecs=vp9" gives "clip.txt.webm". Types not listed fall back to mp4.
  if (extension.empty()) {
    const auto type = lower(trim(mime_type.substr(0, mime_type.find(';'))));
    extension = type == "video/webm"         ? "webm"
                : type == "video/x-m4v"      ? "m4v"
                : type == "video/quicktime"  ? "mov"
                : type == "video/x-msvideo"  ? "avi"
                : type == "video/x-matroska" ? "mkv"
                                             : "mp4";
  }
  // Trimmed again because the cut at 120 characters can leave a space or full stop at the end.
  stem = std::string(trim(utf8_prefix(stem, 120), true));
  if (stem.empty()) stem = "video";
  std::string reserved = std::string(trim(stem, true));
  for (auto& c : reserved) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  const bool device = reserved == "CON" || reserved == "PRN" || reserved == "AUX" || reserved == "NUL" ||
                      (reserved.size() == 4 && (reserved.starts_with("COM") || reserved.starts_with("LPT")) &&
                       reserved[3] >= '1' && reserved[3] <= '9');
  // Windows keeps these names for devices whatever the extension, so "con.mp4" becomes "_con.mp4".
  if (device) stem = "_" + stem;
  return stem + "." + extension;
}

std::variant<CopyVideoRequest, CopyVideoCode> read_copy_video_request(const std::string& id,
                                                                      const nlohmann::ordered_json& payload,
                                                                      const UrlCheck& url_allowed) {
  auto url_text = text_field(payload, "url", 8192);
  auto filename = text_field(payload, "filename", 255);
  auto mime_type = text_field(payload, "mimeType", 127);
  if (!url_text || !filename || !mime_type) return CopyVideoCode::Unsupported;
  // The type as sent: " video/mp4" is no video type.
  if (!lower(*mime_type).starts_with("video/")) return CopyVideoCode::Unsupported;
  auto url = Url::parse(*url_text);
  // An empty UrlCheck refuses every URL, so a caller that sets no policy gets no download.
  if (!url || !url_allowed || !url_allowed(*url)) return CopyVideoCode::HostNotAllowed;
  return CopyVideoRequest{id, std::move(*url), copy_video_file_name(*filename, *mime_type)};
}

std::atomic<bool>& copy_video_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

}  // namespace tessaran::video
