/*
 * Saves, loads and discards a snapshot of string settings kept as one small JSON file. Saving
 * checks the limits, compares the caller's generation with the current one and writes, the last
 * two under the same lock that discarding holds while it raises the generation and deletes the
 * file. An export queued before a reset therefore cannot bring the old values back. Loading goes
 * through a streaming reader that accepts one exact shape, and then writes the text anew from the
 * parsed values. A damaged or oversized file counts as no snapshot, while one that cannot be read
 * is an error for the load command.
 */
#include "feedback/settings_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_depth.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/system_call.h"
#include "base/text_escape.h"
#include "framework/app.h"

namespace tessaran::feedback {
namespace {

namespace stdfs = std::filesystem;

// The saved time is kept beside the values so that loading can write it out unchanged.
struct ParsedSnapshot {
  std::uint64_t saved_at_ms = 0;
  SnapshotValues values;
};

// Reads the file's shape without building a document: each of the three keys
// exactly once at the top level (others skipped), `version` 1, `savedAtMs` an
// unsigned 64-bit integer, `values` an object of strings (a repeated key keeps
// its later value). Anything else is no usable snapshot.
class SnapshotReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Gives a snapshot only when nothing failed and all three keys were seen; a file that merely
  // lacks "savedAtMs" gives nothing, even though it parsed.
  std::optional<ParsedSnapshot> result() const {
    if (failed_ || !seen_version_ || !seen_saved_ || !seen_values_) return std::nullopt;
    return snapshot_;
  }

  bool null() override { return scalar(Kind::Other); }
  bool boolean(bool) override { return scalar(Kind::Other); }
  // Called for negative integers, so a "savedAtMs" of -1 is refused.
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  // Only unsigned integers get here. A "version" of 1.0, or a "savedAtMs" of 18446744073709551616,
  // which is one past the 64-bit range, arrives as a float and fails.
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 1 && field_ == Field::Version) {
      if (value != 1) failed_ = true;
      return !failed_;
    }
    if (depth_ == 1 && field_ == Field::SavedAt) {
      snapshot_.saved_at_ms = value;
      return true;
    }
    return scalar(Kind::Other);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  // Strings directly inside "values" are stored under the key seen just before; elsewhere they
  // follow the rule for other scalars.
  bool string(string_t& value) override {
    if (depth_ == 2 && in_values_) {
      snapshot_.values[pending_key_] = std::move(value);
      return true;
    }
    return scalar(Kind::Other);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }
  // The depth is 0 outside the document, 1 among the top-level keys and 2 inside "values" or the
  // contents of an ignored key. Objects are refused where a number is expected and inside
  // "values", which must stay flat. Returning false stops the parser.
  bool start_object(std::size_t) override {
    if (depth_ == 1 && field_ == Field::Values) {
      in_values_ = true;
    } else if (depth_ == 1 && (field_ == Field::Version || field_ == Field::SavedAt)) {
      failed_ = true;
      return false;
    } else if (depth_ == 2 && in_values_) {
      failed_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  // Keys matter only at the top level and directly inside "values". In {"x":{"version":2}} the
  // inner key is met at depth 2 with in_values_ false, so it neither counts as seen nor has its
  // value checked.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      // Reset for each top-level key, so an unknown key does not inherit the rules of the one
      // before it.
      field_ = Field::Other;
      bool* seen = nullptr;
      if (name == "version") field_ = Field::Version, seen = &seen_version_;
      if (name == "savedAtMs") field_ = Field::SavedAt, seen = &seen_saved_;
      if (name == "values") field_ = Field::Values, seen = &seen_values_;
      if (seen != nullptr) {
        // A repeated known key makes the file ambiguous and refuses it as a whole.
        if (*seen) {
          failed_ = true;
          return false;
        }
        *seen = true;
      }
    } else if (depth_ == 2 && in_values_) {
      pending_key_ = std::move(name);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    // The depth is back at 1 just when "values" itself closes, so a later ignored object at depth
    // 2 is not taken for it.
    if (depth_ == 1 && in_values_) in_values_ = false;
    return true;
  }
  // None of the three known keys may hold an array, nor may an entry of "values" or the document
  // itself. Inside an ignored key arrays just add depth: in {"x":[{"version":2}]} the inner key
  // sits at depth 3 and is skipped.
  bool start_array(std::size_t) override {
    if (depth_ == 1 && field_ != Field::Other) {
      failed_ = true;
      return false;
    }
    if (depth_ == 2 && in_values_) {
      failed_ = true;
      return false;
    }
    if (depth_ == 0) {
      failed_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

 private:
  enum class Kind { Other };
  enum class Field { Other, Version, SavedAt, Values };

  // A scalar where the shape wants something else fails; inside an ignored key it is skipped.
  bool scalar(Kind) {
    // field_ keeps its last value while deeper levels are read, so it means something only
    // together with depth 1.
    const bool known_field = depth_ == 1 && field_ != Field::Other;
    if (depth_ == 0 || known_field || (depth_ == 2 && in_values_)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::Other;
  bool in_values_ = false;
  bool seen_version_ = false;
  bool seen_saved_ = false;
  bool seen_values_ = false;
  bool failed_ = false;
  std::string pending_key_;
  ParsedSnapshot snapshot_;
};

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, EscapeStyle::Json);
  out += '"';
}

// {"version":1,"savedAtMs":…,"values":{…}}: compact, keys in byte order.
std::string snapshot_text(std::uint64_t saved_at_ms, const SnapshotValues& values) {
  // The fixed parts with a 20-digit time take 58 bytes. Each entry needs 6 more for four quotes, a
  // colon and a comma. Escaping can exceed this estimate, and the string then simply grows.
  std::size_t size = 64;
  for (const auto& [key, value] : values) size += key.size() + value.size() + 8;
  std::string out;
  out.reserve(size);
  out += R"({"version":1,"savedAtMs":)";
  out += std::to_string(saved_at_ms);
  out += R"(,"values":{)";
  bool first = true;
  for (const auto& [key, value] : values) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  }
  out += "}}";
  return out;
}

}  // namespace

// Held by saving across its generation check and file write, and by discarding across its
// increment and deletes. Neither can therefore fall between the two steps of the other.
std::mutex& settings_snapshot_lock() {
  static std::mutex lock;
  return lock;
}

// Starts at 0 in each run and goes up by one per discard. An export is written only if it carries
// the current number.
std::atomic<std::uint64_t>& settings_snapshot_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Result<stdfs::path> shell_settings_snapshot_path(const Result<stdfs::path>& app_data_dir) {
  if (!app_data_dir) return fail(fmt::format("Could not resolve the app data directory: {}", app_data_dir.error()));
  return *app_data_dir / kSettingsSnapshotFileName;
}

// Returns the text for the first limit broken, or nothing. Sizes are in bytes, and a size equal to
// its limit passes. A key is checked before its value, so the key quoted in the value's message is
// itself within the limit.
std::optional<std::string> check_settings_snapshot_limits(const SnapshotValues& values) {
  if (values.size() > kSnapshotMaxEntries) {
    return fmt::format("The settings snapshot carries {} entries; the limit is {}", values.size(), kSnapshotMaxEntries);
  }
  for (const auto& [key, value] : values) {
    if (key.size() > kSnapshotMaxKeyBytes) {
      return fmt::format("A settings snapshot key is {} bytes; the limit is {}", key.size(), kSnapshotMaxKeyBytes);
    }
    if (value.size() > kSnapshotMaxValueBytes) {
      return fmt::format("The settings snapshot entry \"{}\" is {} bytes; the limit is {}", key, value.size(),
                         kSnapshotMaxValueBytes);
    }
  }
  return std::nullopt;
}

Result<std::uint64_t> save_settings_snapshot(const stdfs::path& path, const SnapshotValues& values,
                                             std::uint64_t generation) {
  // Checked before taking the lock, since it depends on the arguments alone.
  if (auto broken = check_settings_snapshot_limits(values)) return fail(*broken);
  std::lock_guard lock(settings_snapshot_lock());
  const std::uint64_t current = settings_snapshot_generation().load();
  // For example, an export made at generation 0 that runs after one reset finds 1 here. It writes
  // nothing and still succeeds, returning 1 so that the caller learns the current number.
  if (generation != current) {
    log::info(kShellSettingsTarget,
              "shell-settings: dropped an export from generation {} (now {}); a reset happened while it was queued",
              generation, current);
    return current;
  }
  // Values are decoded JSON strings, so they are valid UTF-8 and always serialise.
  const std::string text =
      snapshot_text(static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_now_millis())), values);

  std::error_code error;
  stdfs::create_directories(path.parent_path(), error);
  if (error) return fail(fmt::format("Could not create the app data directory: {}", error.message()));
  json_file::WriteOptions options;
  // The folder was created just above, where a failure gets its own message.
  options.create_folder = false;
  if (auto written = json_file::write_text_file(path, text, options); !written) {
    const char* step = written.error().step == json_file::WriteStep::Rename ? "save" : "write";
    return fail(fmt::format("Could not {} the settings snapshot: {}", step, written.error().code.message()));
  }
  return current;
}

// Three results are kept apart: an error when the file cannot be read, an empty optional when
// there is no usable snapshot, and otherwise the compact text.
Result<std::optional<std::string>> load_settings_snapshot(const stdfs::path& path) {
  auto read = json_file::read_text_file(path);
  if (read.missing()) return std::optional<std::string>{};
  if (read.unreadable()) {
    log::warn(kShellSettingsTarget, "shell-settings: could not read {} ({}); retrying next launch", path.string(),
              read.message);
    return fail(fmt::format("Could not read the settings snapshot: {}", read.message));
  }
  SnapshotReader reader;
  // The last argument makes the parser strict: anything but white space after the closing brace is
  // a parse error.
  const bool parsed = nlohmann::json::sax_parse(read.text, &reader, nlohmann::json::input_format_t::json, true);
  auto snapshot = reader.result();
  if (!parsed || !snapshot) return std::optional<std::string>{};
  if (check_settings_snapshot_limits(snapshot->values)) return std::optional<std::string>{};
  // Built from the parsed values, so ignored keys and the file's own spacing do not reach the
  // caller.
  return std::optional<std::string>(snapshot_text(snapshot->saved_at_ms, snapshot->values));
}

// A path or read failure gives "{}", without the key. A missing or unusable snapshot gives
// {"settingsSnapshot":null}, so the two cases can be told apart.
std::string shell_document_data(const Result<stdfs::path>& app_data_dir) {
  auto path = shell_settings_snapshot_path(app_data_dir);
  if (!path) return "{}";
  auto loaded = load_settings_snapshot(*path);
  if (!loaded) return "{}";
  // Doubled braces are fmt's way to write a literal one.
  return fmt::format(R"({{"settingsSnapshot":{}}})", *loaded ? **loaded : std::string("null"));
}

// Reads and parses the file on each call and applies the same shape and limit rules as loading.
// Every failure looks the same as an absent key.
std::optional<std::string> stored_shell_setting(const stdfs::path& path, std::string_view key) {
  auto read = json_file::read_text_file(path);
  if (read.missing() || read.unreadable()) return std::nullopt;
  SnapshotReader reader;
  if (!nlohmann::json::sax_parse(read.text, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  auto snapshot = reader.result();
  if (!snapshot || check_settings_snapshot_limits(snapshot->values)) return std::nullopt;
  auto found = snapshot->values.find(std::string(key));
  if (found == snapshot->values.end()) return std::nullopt;
  return found->second;
}

Result<void> discard_settings_snapshot(const Result<stdfs::path>& snapshot_path) {
  std::lock_guard lock(settings_snapshot_lock());
  // Raised before the path is checked, so exports already queued are dropped even when this call
  // then fails.
  settings_snapshot_generation().fetch_add(1);
  if (!snapshot_path) return fail(snapshot_path.error());
  ::unlink(json_file::temp_sibling(*snapshot_path).c_str());
  // A file that is already gone counts as discarded. The result of removing the temporary sibling
  // above is not looked at.
  if (auto removed = sys::checked(::unlink(snapshot_path->c_str()));
      !removed && removed.error() != std::errc::no_such_file_or_directory) {
    return fail(fmt::format("Could not discard the settings snapshot: {}", removed.error().message()));
  }
  return {};
}

void save_shell_settings_snapshot(framework::Invoke& call) {
  // One entry that is not a string rejects the whole argument, so a partial map is not saved.
  auto values = call.arg_with<SnapshotValues>("values", [](const framework::Json& value) -> Result<SnapshotValues> {
    if (!value.is_object()) return fail(framework::invalid_type_reason(value, "a map"));
    SnapshotValues out;
    for (const auto& [key, entry] : value.items()) {
      if (!entry.is_string()) return fail(framework::invalid_type_reason(entry, "a string"));
      out[key] = entry.get<std::string>();
    }
    return out;
  });
  if (!values) return call.reject(values.error());
  auto generation = call.optional_arg<std::uint64_t>("generation");
  if (!generation) return call.reject(generation.error());
  // Reports a broken limit before the app data folder is looked up; the save repeats the check for
  // its other callers.
  if (auto broken = check_settings_snapshot_limits(*values)) return call.reject(*broken);
  const framework::App app = call.app();
  auto path = shell_settings_snapshot_path(app.platform().system().app_data_dir(app.identifier()));
  if (!path) return call.reject(path.error());
  // A caller that sends no generation counts as 0, so its export is written until the first
  // discard of this run and dropped afterwards.
  auto saved = save_settings_snapshot(*path, *values, generation->value_or(0));
  if (!saved) return call.reject(saved.error());
  call.resolve(*saved);
}

void load_shell_settings_snapshot(framework::Invoke& call) {
  const framework::App app = call.app();
  auto path = shell_settings_snapshot_path(app.platform().system().app_data_dir(app.identifier()));
  if (!path) return call.reject(path.error());
  auto loaded = load_settings_snapshot(*path);
  if (!loaded) return call.reject(loaded.error());
  // The absence of a usable snapshot resolves with null; only a failed path lookup or read
  // rejects.
  if (!*loaded) return call.resolve(nullptr);
  call.resolve(json_depth::parse_bounded<framework::Json>(**loaded));
}

}  // namespace tessaran::feedback
