/*
 * Turns download-settings.json into the settings the downloads work with, in three steps: read the
 * text, parse it into the file's own shape, then normalise that into paths. read_download_settings
 * runs the steps and decides what each failure means. An empty result tells the caller to keep the
 * settings it already holds, while a missing file or malformed JSON yields a value that replaces
 * them. No settings are kept here between calls.
 */
#include "downloads/download_settings.h"

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log/log.h"
#include "base/strict_json_helpers.h"
#include "base/utf8.h"

namespace tessaran::downloads {
namespace {

namespace sj = strict_json;

constexpr std::string_view kDownloadsTarget = "tessaran_desktop_lib::downloads";

// White space as Unicode defines it, from both ends.
std::string_view trim_unicode(std::string_view text) {
  // `begin` moves past a character once it has decoded as white space, so the scan stops in front
  // of the first other character or undecodable byte.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar || !utf8::is_white_space(*scalar)) break;
    begin = pos;
  }
  std::size_t end = text.size();
  // Walks backwards one character at a time: from the last byte it steps back to the character's
  // first byte, then decodes forwards. A trailing no-break space (C2 A0) is first met at A0, and
  // decoding there would fail.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && !utf8::is_char_boundary(text, start)) --start;
    std::size_t pos = start;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar || !utf8::is_white_space(*scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// A directory of nothing but white space counts as not set, the same as a missing key.
std::optional<std::filesystem::path> non_blank_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

}  // namespace

Result<DownloadSettingsFile> load_download_settings_file(std::string_view text) {
  auto reader = sj::Reader::from_text(text);
  DownloadSettingsFile file;
  // The position of a key here is the `field` number in the switch below, so the two must change
  // together. Unknown keys are skipped, which lets a file with extra keys still load.
  static const sj::Shape shape{"struct DownloadSettingsFile",
                               {{"version", "", false},
                                {"directory", "", false},
                                {"previousDirectories", "", false},
                                {"askEachTime", "", false},
                                {"lastAskDirectory", "", false}},
                               sj::UnknownKeys::Ignore};
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    switch (field) {
      case 0:
        return sj::store(file.version, reader.read_u32());
      case 1:
        return sj::read_optional_string(reader, file.directory);
      case 2: {
        file.previous_directories.clear();
        if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
        while (true) {
          auto more = reader.has_next_element();
          if (!more) return propagate(more);
          if (!*more) break;
          auto entry = reader.read_string();
          if (!entry) return propagate(entry);
          file.previous_directories.push_back(std::move(*entry));
        }
        return reader.end_array();
      }
      case 3:
        return sj::store(file.ask_each_time, reader.read_bool());
      // Field 4, lastAskDirectory. A key added to the shape needs a case of its own, or it would
      // be stored here.
      default:
        return sj::read_optional_string(reader, file.last_ask_directory);
    }
  });
  return sj::finish_read(reader, std::move(status), std::move(file));
}

DownloadSettings normalise_download_settings(const DownloadSettingsFile& file) {
  DownloadSettings settings;
  settings.directory = non_blank_path(file.directory);
  settings.last_ask_directory = non_blank_path(file.last_ask_directory);
  for (const auto& entry : file.previous_directories) {
    // The limit counts kept entries, so blank ones use up no place: "", a, b, c, d, e, f gives a
    // to e.
    if (settings.previous_directories.size() == kMaxPreviousDownloadDirectories) break;
    if (trim_unicode(entry).empty()) continue;
    settings.previous_directories.emplace_back(entry);  // kept as written
  }
  settings.ask_each_time = file.ask_each_time;
  return settings;
}

std::optional<DownloadSettings> read_download_settings(const Result<std::filesystem::path>& path,
                                                       fs::FileSystem& files) {
  if (!path) return std::nullopt;
  auto read = json_file::read_text_file(*path, files);
  if (read.missing()) {
    // Asking each time is switched on just for a missing file; malformed JSON gets the plain
    // defaults further down, where it is off.
    DownloadSettings first_run;
    first_run.ask_each_time = true;
    return first_run;
  }
  // Checked before parsing, so bad bytes count as a failed read and leave the current settings
  // alone instead of resetting them as malformed JSON does.
  if (read.read() && !utf8::is_valid(read.text)) {
    log::warn(kDownloadsTarget, "downloads: could not read {} ({}); using the system folder", path->string(),
              "stream did not contain valid UTF-8");
    return std::nullopt;
  }
  if (read.unreadable()) {
    log::warn(kDownloadsTarget, "downloads: could not read {} ({}); using the system folder", path->string(),
              read.message);
    return std::nullopt;
  }
  auto file = load_download_settings_file(read.text);
  if (!file) {
    log::warn(kDownloadsTarget, "downloads: download-settings.json is unreadable ({}); using the system folder",
              file.error());
    return DownloadSettings{};
  }
  // A newer file is still used for the keys known here; the warning is the only difference. A file
  // without a version reads as 0 and passes quietly.
  if (file->version > kDownloadSettingsVersion) {
    log::warn(kDownloadsTarget,
              "downloads: download-settings.json declares schema version {} but this build "
              "understands {}; reading "
              "what it can",
              file->version, kDownloadSettingsVersion);
  }
  return normalise_download_settings(*file);
}

}  // namespace tessaran::downloads
