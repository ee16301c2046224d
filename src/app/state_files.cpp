#include "app/state_files.h"

#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log/log.h"
#include "base/strict_json.h"
#include "base/utf8.h"

namespace tessaran::app {
namespace {

namespace sj = strict_json;

constexpr std::string_view kDownloadsTarget = "tessaran_desktop_lib::downloads";
constexpr std::string_view kOnboardingTarget = "tessaran_desktop_lib::onboarding";

constexpr std::array<std::string_view, 4> kKindNames{"image", "video", "audio", "other"};
constexpr std::array<std::string_view, 12> kSoundNames{"system",  "none",  "chime", "sparkle", "droplet", "bloom",
                                                       "success", "ready", "pulse", "scan",    "arrival", "error"};
constexpr std::array<std::string_view, 4> kChecklistItemNames{"downloads", "sync", "import", "notifications"};

template <class T>
sj::Status store(T& slot, sj::Expected<T> value) {
  if (!value) return tl::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

sj::Status read_optional_string(sj::Reader& reader, std::optional<std::string>& slot) {
  auto null = reader.take_null();
  if (!null) return tl::unexpected(null.error());
  if (*null) {
    slot.reset();
    return {};
  }
  return sj::assign(slot, reader.read_string());
}

// Reads a string naming one of `names`; gives its index.
template <std::size_t N>
sj::Expected<std::size_t> read_variant(sj::Reader& reader, const std::array<std::string_view, N>& names) {
  auto word = reader.read_string("a variant name");
  if (!word) return tl::unexpected(word.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *word) return i;
  }
  const std::vector<std::string_view> listed(names.begin(), names.end());
  return tl::unexpected(
      reader.error_after_value(sj::ErrorKind::UnknownVariant, sj::message_unknown_variant(*word, listed)));
}

template <class T>
Result<T> finish_read(sj::Reader& reader, sj::Status status, T value) {
  if (status) status = reader.finish();
  if (!status) return fail(status.error().to_string());
  return value;
}

// White space as Unicode defines it, from both ends.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto scalar = utf8::next_scalar(text, pos);
    if (!scalar || !utf8::is_white_space(*scalar)) break;
    begin = pos;
  }
  std::size_t end = text.size();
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

std::optional<std::filesystem::path> non_blank_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::filesystem::path(std::string(trimmed));
}

std::optional<DownloadSettings> read_download_settings(const Result<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto read = json_file::read_text_file(*path);
  if (read.missing()) {
    DownloadSettings first_run;
    first_run.ask_each_time = true;
    return first_run;
  }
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
  if (file->version > kDownloadSettingsVersion) {
    log::warn(kDownloadsTarget,
              "downloads: download-settings.json declares schema version {} but this build understands {}; reading "
              "what it can",
              file->version, kDownloadSettingsVersion);
  }
  return normalise_download_settings(*file);
}

std::optional<Preferences> read_notification_preferences(const Result<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return std::nullopt;
  auto read = json_file::read_text_file(*app_data_dir / kNotificationSettingsFileName);
  if (!read.read()) return std::nullopt;
  auto preferences = load_notification_preferences(read.text);
  if (!preferences || !validate_notification_preferences(*preferences)) return std::nullopt;
  return *preferences;
}

// Reads one onboarding file: nothing when missing (quietly) or failed (with a warning).
template <class T, class Loader>
std::optional<T> read_onboarding_file(const std::filesystem::path& folder, std::string_view name, Loader load) {
  auto read = json_file::read_text_file(folder / name);
  if (read.missing()) return std::nullopt;
  if (read.unreadable()) {
    log::warn(kOnboardingTarget, "onboarding: could not read {}, using the default: {}", name, read.message);
    return std::nullopt;
  }
  auto value = load(read.text);
  if (!value) {
    log::warn(kOnboardingTarget, "onboarding: could not parse {}, using the default: {}", name, value.error());
    return std::nullopt;
  }
  return *value;
}

}  // namespace

Result<DownloadSettingsFile> load_download_settings_file(std::string_view text) {
  auto reader = sj::Reader::from_text(text);
  DownloadSettingsFile file;
  static const sj::Shape shape{"struct DownloadSettingsFile",
                               {{"version", "", false},
                                {"directory", "", false},
                                {"previousDirectories", "", false},
                                {"askEachTime", "", false},
                                {"lastAskDirectory", "", false}},
                               sj::UnknownKeys::Ignore};
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    switch (field) {
      case 0: return store(file.version, reader.read_u32());
      case 1: return read_optional_string(reader, file.directory);
      case 2: {
        file.previous_directories.clear();
        if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
        while (true) {
          auto more = reader.has_next_element();
          if (!more) return tl::unexpected(more.error());
          if (!*more) break;
          auto entry = reader.read_string();
          if (!entry) return tl::unexpected(entry.error());
          file.previous_directories.push_back(std::move(*entry));
        }
        return reader.end_array();
      }
      case 3: return store(file.ask_each_time, reader.read_bool());
      default: return read_optional_string(reader, file.last_ask_directory);
    }
  });
  return finish_read(reader, std::move(status), std::move(file));
}

DownloadSettings normalise_download_settings(const DownloadSettingsFile& file) {
  DownloadSettings settings;
  settings.directory = non_blank_path(file.directory);
  settings.last_ask_directory = non_blank_path(file.last_ask_directory);
  for (const auto& entry : file.previous_directories) {
    if (settings.previous_directories.size() == kMaxPreviousDownloadDirectories) break;
    if (trim_unicode(entry).empty()) continue;
    settings.previous_directories.emplace_back(entry);  // kept as written
  }
  settings.ask_each_time = file.ask_each_time;
  return settings;
}

std::string_view notification_kind_name(NotificationKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view notification_sound_name(NotificationSound sound) {
  return kSoundNames[static_cast<std::size_t>(sound)];
}

Preferences default_notification_preferences() {
  Preferences preferences;
  for (auto kind : {NotificationKind::Image, NotificationKind::Video, NotificationKind::Audio, NotificationKind::Other}) {
    preferences.types[kind] = TypePreference{};
  }
  return preferences;
}

Result<Preferences> load_notification_preferences(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  Preferences preferences;
  static const sj::Shape type_shape{"struct TypePreference", {{"notifyAll"}, {"sound"}}};
  static const sj::Shape shape{"struct Preferences",
                               {{"completed"}, {"failed"}, {"soundEnabled"}, {"volume"}, {"types"}}};
  auto read_types = [&]() -> sj::Status {
    if (auto begun = reader.begin_object("a map"); !begun) return begun;
    while (true) {
      auto key = reader.next_key();
      if (!key) return tl::unexpected(key.error());
      if (!*key) break;
      std::optional<std::size_t> kind;
      for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == **key) kind = i;
      }
      if (!kind) {
        const std::vector<std::string_view> listed(kKindNames.begin(), kKindNames.end());
        return tl::unexpected(
            reader.error_here(sj::ErrorKind::UnknownVariant, sj::message_unknown_variant(**key, listed)));
      }
      TypePreference preference;
      auto read = sj::read_struct(reader, type_shape, [&](std::size_t field) -> sj::Status {
        if (field == 0) return store(preference.notify_all, reader.read_bool());
        auto sound = read_variant(reader, kSoundNames);
        if (!sound) return tl::unexpected(sound.error());
        preference.sound = static_cast<NotificationSound>(*sound);
        return {};
      });
      if (!read) return read;
      preferences.types[static_cast<NotificationKind>(*kind)] = preference;  // a repeated kind: the later wins
    }
    return reader.end_object();
  };
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    switch (field) {
      case 0: return store(preferences.completed, reader.read_bool());
      case 1: return store(preferences.failed, reader.read_bool());
      case 2: return store(preferences.sound_enabled, reader.read_bool());
      case 3: return store(preferences.volume, reader.read_u8());
      default: preferences.types.clear(); return read_types();
    }
  });
  return finish_read(reader, std::move(status), std::move(preferences));
}

Result<void> validate_notification_preferences(const Preferences& preferences) {
  if (preferences.volume > 100 || preferences.types.size() != kKindNames.size()) {
    return fail("Invalid notification preferences");
  }
  return {};
}

Result<OnboardingStatus> load_onboarding_status(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  OnboardingStatus status_value;
  static const sj::Shape shape{"struct OnboardingStatus", {{"completed"}}};
  auto status = sj::read_struct(reader, shape,
                                [&](std::size_t) { return store(status_value.completed, reader.read_bool()); });
  return finish_read(reader, std::move(status), status_value);
}

Result<ChecklistDocument> load_onboarding_checklist(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  ChecklistDocument document;
  static const sj::Shape checklist_shape{"struct FrozenChecklist",
                                         {{"items"}, {"folded", "", false}, {"dismissed", "", false}},
                                         sj::UnknownKeys::Ignore};
  static const sj::Shape progress_shape{"struct OnboardingProgress",
                                        {{"import", "", false}, {"downloads", "", false}},
                                        sj::UnknownKeys::Ignore};
  static const sj::Shape shape{"struct ChecklistDocument",
                               {{"checklist", "", false}, {"progress", "", false}},
                               sj::UnknownKeys::Ignore};
  auto read_checklist = [&]() -> sj::Status {
    auto null = reader.take_null();
    if (!null) return tl::unexpected(null.error());
    if (*null) {
      document.checklist.reset();
      return {};
    }
    FrozenChecklist checklist;
    auto read = sj::read_struct(reader, checklist_shape, [&](std::size_t field) -> sj::Status {
      if (field == 1) return store(checklist.folded, reader.read_bool());
      if (field == 2) return store(checklist.dismissed, reader.read_bool());
      checklist.items.clear();
      if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
      while (true) {
        auto more = reader.has_next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        auto name = reader.read_string();
        if (!name) return tl::unexpected(name.error());
        // Names of items this build does not know are dropped, not refused.
        for (std::size_t i = 0; i < kChecklistItemNames.size(); ++i) {
          if (kChecklistItemNames[i] == *name) checklist.items.push_back(static_cast<ChecklistItem>(i));
        }
      }
      return reader.end_array();
    });
    if (!read) return read;
    document.checklist = std::move(checklist);
    return {};
  };
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    if (field == 0) return read_checklist();
    OnboardingProgress progress;
    auto read = sj::read_struct(reader, progress_shape, [&](std::size_t which) -> sj::Status {
      return store(which == 0 ? progress.import : progress.downloads, reader.read_bool());
    });
    if (!read) return read;
    document.progress = progress;
    return {};
  });
  return finish_read(reader, std::move(status), std::move(document));
}

LoadedStateFiles read_state_files(const Result<std::filesystem::path>& download_settings_path,
                                  const Result<std::filesystem::path>& app_data_dir) {
  LoadedStateFiles loaded;
  loaded.downloads = read_download_settings(download_settings_path);
  loaded.notifications = read_notification_preferences(app_data_dir);
  if (!app_data_dir) return loaded;
  OnboardingStateValue onboarding;
  if (auto status = read_onboarding_file<OnboardingStatus>(*app_data_dir, kOnboardingFileName,
                                                           load_onboarding_status)) {
    onboarding.completed = status->completed;
  }
  if (auto document = read_onboarding_file<ChecklistDocument>(*app_data_dir, kOnboardingChecklistFileName,
                                                              load_onboarding_checklist)) {
    onboarding.checklist = std::move(document->checklist);
    onboarding.progress = document->progress;
  }
  loaded.onboarding = std::move(onboarding);
  return loaded;
}

std::optional<std::int64_t> recent_sign_out_from_marker(std::string_view text, std::int64_t now_secs) {
  auto trimmed = trim_unicode(text);
  std::int64_t value = 0;
  if (!trimmed.empty()) {
    std::string_view digits = trimmed;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int64_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // "+-5" and the like are not numbers; from_chars alone would take "-5".
    const bool sign_twice = trimmed.front() == '+' && !digits.empty() && digits.front() == '-';
    if (error == std::errc{} && end == digits.data() + digits.size() && !digits.empty() && !sign_twice) value = parsed;
  }
  if (value <= 0) return std::nullopt;
  // A marker from the future (a wrong or skewed clock) is not a recent sign-out.
  if (value > now_secs) return std::nullopt;
  const std::int64_t age = now_secs - value;  // no overflow: 0 < value <= now_secs
  if (age >= 60) return std::nullopt;
  return value;
}

}  // namespace tessaran::app
