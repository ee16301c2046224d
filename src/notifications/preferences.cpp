/*
 * Turns notification preferences into compact JSON and back, and keeps that JSON in a settings
 * file. Reading happens in two steps: a strict parse that checks structure, names and value types,
 * then a separate check of the volume range and the number of kinds. Two name tables are shared by
 * the parser and the writer, so an enum value and its text are converted through the same
 * positions. The file reader runs both steps and gives nothing if either fails, while the file
 * writer serializes what it receives without checking it.
 */
#include "notifications/preferences.h"

#include <array>
#include <vector>

#include "base/json_file.h"
#include "base/strict_json_helpers.h"

namespace tessaran::notifications {
namespace {

namespace sj = strict_json;

// A name's position equals the value of its NotificationKind, because both directions convert by a
// plain cast. Reordering one side without the other would silently swap the kinds in stored
// settings.
constexpr std::array<std::string_view, 4> kKindNames{"image", "video", "audio", "other"};
// Positions follow NotificationSound in the same way: "chime" sits at index 2, and
// NotificationSound::Chime has the value 2.
constexpr std::array<std::string_view, 12> kSoundNames{"system",  "none",  "chime", "sparkle", "droplet", "bloom",
                                                       "success", "ready", "pulse", "scan",    "arrival", "error"};

// A sound: its name as a string, or a one-key object {"name":null}.
sj::Expected<std::size_t> read_sound(sj::Reader& reader) {
  // Peeking leaves the value in place, so the string form can go whole to read_variant. Both forms
  // give the same index: "chime" and {"chime":null} each yield 2.
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next != sj::Next::Object) return sj::read_variant(reader, kSoundNames);
  if (auto begun = reader.begin_object("a variant name"); !begun) return propagate(begun);
  auto key = reader.next_key();
  if (!key) return propagate(key);
  // An empty object has no key to name the sound, so it is refused as a wrong type rather than as
  // an unknown name.
  if (!*key)
    return tl::unexpected(reader.error_here(sj::ErrorKind::InvalidType, "invalid type: map, expected a variant name"));
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < kSoundNames.size(); ++i) {
    if (kSoundNames[i] == **key) index = i;
  }
  if (!index) {
    const std::vector<std::string_view> listed(kSoundNames.begin(), kSoundNames.end());
    return tl::unexpected(reader.error_here(sj::ErrorKind::UnknownVariant, sj::message_unknown_variant(**key, listed)));
  }
  // Two failures are kept apart here: the reader itself failing, and a readable value that is not
  // null.
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (!*null)
    return tl::unexpected(reader.error_here(sj::ErrorKind::InvalidType, "invalid type: value, expected unit"));
  if (auto ended = reader.end_object(); !ended) return propagate(ended);
  return *index;
}

}  // namespace

std::string_view notification_kind_name(NotificationKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view notification_sound_name(NotificationSound sound) {
  return kSoundNames[static_cast<std::size_t>(sound)];
}

Preferences default_notification_preferences() {
  Preferences preferences;
  // Preferences starts with an empty map, and validation demands four entries, so each kind has to
  // be put in here for the defaults to pass.
  for (auto kind :
       {NotificationKind::Image, NotificationKind::Video, NotificationKind::Audio, NotificationKind::Other}) {
    preferences.types[kind] = TypePreference{};
  }
  return preferences;
}

// Checks form, not range: a volume of 150 fits the byte and parses, and
// validate_notification_preferences then rejects it. Callers that need usable values must run
// both.
Result<Preferences> load_notification_preferences(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  Preferences preferences;
  // The order of names in a shape fixes the field numbers its callback receives. Inserting a name
  // in the middle shifts the later ones, so the callbacks below must change with it.
  static const sj::Shape type_shape{"struct TypePreference", {{"notifyAll"}, {"sound"}}};
  static const sj::Shape shape{"struct Preferences",
                               {{"completed"}, {"failed"}, {"soundEnabled"}, {"volume"}, {"types"}}};
  auto read_types = [&]() -> sj::Status {
    if (auto begun = reader.begin_object("a map"); !begun) return begun;
    while (true) {
      auto key = reader.next_key();
      if (!key) return propagate(key);
      if (!*key) break;
      std::optional<std::size_t> kind;
      for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == **key) kind = i;
      }
      // An unknown kind fails the whole read instead of being skipped, and the error lists the
      // accepted names.
      if (!kind) {
        const std::vector<std::string_view> listed(kKindNames.begin(), kKindNames.end());
        return tl::unexpected(
            reader.error_here(sj::ErrorKind::UnknownVariant, sj::message_unknown_variant(**key, listed)));
      }
      TypePreference preference;
      auto read = sj::read_struct(reader, type_shape, [&](std::size_t field) -> sj::Status {
        if (field == 0) return sj::store(preference.notify_all, reader.read_bool());
        auto sound = read_sound(reader);
        if (!sound) return propagate(sound);
        preference.sound = static_cast<NotificationSound>(*sound);
        return {};
      });
      if (!read) return read;
      // Repeats do not add to the map's size, so image, image, video and audio leave three entries
      // and fail validation later.
      preferences.types[static_cast<NotificationKind>(*kind)] = preference;  // a repeated kind: the later wins
    }
    return reader.end_object();
  };
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    switch (field) {
      case 0:
        return sj::store(preferences.completed, reader.read_bool());
      case 1:
        return sj::store(preferences.failed, reader.read_bool());
      case 2:
        return sj::store(preferences.sound_enabled, reader.read_bool());
      case 3:
        return sj::store(preferences.volume, reader.read_u8());
      default:
        // The kinds are collected from nothing, not laid over defaults, so a kind left out of the
        // text stays absent and validation can notice it.
        preferences.types.clear();
        return read_types();
    }
  });
  return sj::finish_read(reader, std::move(status), std::move(preferences));
}

Result<void> validate_notification_preferences(const Preferences& preferences) {
  // Map keys are unique and the enum has four values, so a size of four means each kind is
  // present. The volume is unsigned and needs no lower bound.
  if (preferences.volume > 100 || preferences.types.size() != kKindNames.size()) {
    return fail("Invalid notification preferences");
  }
  return {};
}

// Names come from the fixed tables, which hold nothing that needs JSON escaping. The map is
// ordered by enum value, so equal preferences give identical text whatever order the kinds were
// inserted in.
void write_preferences_json(const Preferences& preferences, std::string& out) {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  out += R"({"completed":)";
  out += flag(preferences.completed);
  out += R"(,"failed":)";
  out += flag(preferences.failed);
  out += R"(,"soundEnabled":)";
  out += flag(preferences.sound_enabled);
  out += R"(,"volume":)";
  // to_string widens the byte to an int, so 70 is written as the digits 70; appending the byte
  // directly would add the character with that code.
  out += std::to_string(preferences.volume);
  out += R"(,"types":{)";
  bool first = true;
  for (const auto& [kind, type] : preferences.types) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += notification_kind_name(kind);
    out += R"(":{"notifyAll":)";
    out += flag(type.notify_all);
    out += R"(,"sound":")";
    out += notification_sound_name(type.sound);
    out += R"("})";
  }
  out += "}}";
}

std::string preferences_json(const Preferences& preferences) {
  std::string out;
  out.reserve(128);
  write_preferences_json(preferences, out);
  return out;
}

Result<void> write_notification_preferences_file(const Result<std::filesystem::path>& app_data_dir,
                                                 const Preferences& preferences, fs::FileSystem& files) {
  // The folder arrives as a Result so that a failed lookup can be handed straight in; its error
  // text is returned unchanged and no file is touched.
  if (!app_data_dir) return fail(app_data_dir.error());
  json_file::WriteOptions options;
  // A failed rename leaves the temporary file beside the old one.
  options.on_rename_failure = json_file::OnRenameFailure::KeepTemp;
  auto written = json_file::write_text_file(*app_data_dir / kNotificationSettingsFileName,
                                            preferences_json(preferences), options, files);
  if (!written) return fail(written.error().message);
  return {};
}

std::optional<Preferences> read_notification_preferences(const Result<std::filesystem::path>& app_data_dir,
                                                         fs::FileSystem& files) {
  if (!app_data_dir) return std::nullopt;
  auto read = json_file::read_text_file(*app_data_dir / kNotificationSettingsFileName, files);
  if (!read.read()) return std::nullopt;
  auto preferences = load_notification_preferences(read.text);
  // The order matters: the parsed value is dereferenced for validation only after the parse is
  // known to have succeeded. One bad value drops the whole file; nothing is merged with defaults.
  if (!preferences || !validate_notification_preferences(*preferences)) return std::nullopt;
  return *preferences;
}

}  // namespace tessaran::notifications
