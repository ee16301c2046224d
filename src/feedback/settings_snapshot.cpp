#include "feedback/settings_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "framework/app.h"

namespace tessaran::feedback {
namespace {

namespace stdfs = std::filesystem;

std::string io_text(int code) { return std::error_code(code, std::generic_category()).message(); }

stdfs::path temp_path(const stdfs::path& path) {
  stdfs::path temp = path;
  temp += ".tmp";
  return temp;
}

// Every key of the three exactly once at the top level; other keys are ignored.
std::optional<nlohmann::json> parse_snapshot(const std::string& text) {
  std::set<std::string> seen;
  bool repeated = false;
  nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                   nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "version" || key == "savedAtMs" || key == "values") && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text, callback);
    if (repeated) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::mutex& settings_snapshot_lock() {
  static std::mutex lock;
  return lock;
}

std::atomic<std::uint64_t>& settings_snapshot_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

Result<stdfs::path> shell_settings_snapshot_path(const Result<stdfs::path>& app_data_dir) {
  if (!app_data_dir) return fail(fmt::format("Could not resolve the app data directory: {}", app_data_dir.error()));
  return *app_data_dir / kSettingsSnapshotFileName;
}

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
  if (auto broken = check_settings_snapshot_limits(values)) return fail(*broken);
  std::lock_guard lock(settings_snapshot_lock());
  const std::uint64_t current = settings_snapshot_generation().load();
  if (generation != current) {
    log::info(kShellSettingsTarget,
              "shell-settings: dropped an export from generation {} (now {}); a reset happened while it was queued",
              generation, current);
    return current;
  }
  nlohmann::ordered_json snapshot = nlohmann::ordered_json::object();
  snapshot["version"] = 1;
  snapshot["savedAtMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_now_millis()));
  nlohmann::ordered_json stored_values = nlohmann::ordered_json::object();
  for (const auto& [key, value] : values) stored_values[key] = value;
  snapshot["values"] = std::move(stored_values);
  std::string text;
  try {
    text = snapshot.dump();
  } catch (const std::exception& error) {
    return fail(fmt::format("Could not serialize the settings snapshot: {}", error.what()));
  }

  std::error_code error;
  stdfs::create_directories(path.parent_path(), error);
  if (error) return fail(fmt::format("Could not create the app data directory: {}", error.message()));
  const stdfs::path temp = temp_path(path);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("Could not write the settings snapshot: {}", io_text(errno)));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("Could not write the settings snapshot: {}", io_text(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int code = errno;
      ::close(fd);
      return fail(fmt::format("Could not write the settings snapshot: {}", io_text(code)));
    }
    written += static_cast<std::size_t>(put);
  }
  if (::close(fd) != 0) return fail(fmt::format("Could not write the settings snapshot: {}", io_text(errno)));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("Could not save the settings snapshot: {}", io_text(code)));
  }
  return current;
}

Result<std::optional<std::string>> load_settings_snapshot(const stdfs::path& path) {
  auto read = json_file::read_text_file(path);
  if (read.missing()) return std::optional<std::string>{};
  if (read.unreadable()) {
    log::warn(kShellSettingsTarget, "shell-settings: could not read {} ({}); retrying next launch", path.string(),
              read.message);
    return fail(fmt::format("Could not read the settings snapshot: {}", read.message));
  }
  const auto parsed = parse_snapshot(read.text);
  if (!parsed || !parsed->is_object()) return std::optional<std::string>{};
  const auto version = parsed->find("version");
  const auto saved = parsed->find("savedAtMs");
  const auto values = parsed->find("values");
  if (version == parsed->end() || saved == parsed->end() || values == parsed->end())
    return std::optional<std::string>{};
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() != 1) return std::optional<std::string>{};
  if (!saved->is_number_unsigned() || !values->is_object()) return std::optional<std::string>{};
  SnapshotValues entries;
  for (const auto& [key, value] : values->items()) {
    if (!value.is_string()) return std::optional<std::string>{};
    entries[key] = value.get<std::string>();
  }
  if (check_settings_snapshot_limits(entries)) return std::optional<std::string>{};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = 1;
  out["savedAtMs"] = saved->get<std::uint64_t>();
  nlohmann::ordered_json out_values = nlohmann::ordered_json::object();
  for (const auto& [key, value] : entries) out_values[key] = value;
  out["values"] = std::move(out_values);
  return std::optional<std::string>(out.dump());
}

Result<void> discard_settings_snapshot(const Result<stdfs::path>& snapshot_path) {
  std::lock_guard lock(settings_snapshot_lock());
  settings_snapshot_generation().fetch_add(1);
  if (!snapshot_path) return fail(snapshot_path.error());
  ::unlink(temp_path(*snapshot_path).c_str());
  if (::unlink(snapshot_path->c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("Could not discard the settings snapshot: {}", io_text(errno)));
  }
  return {};
}

void save_shell_settings_snapshot(framework::Invoke& call) {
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
  if (auto broken = check_settings_snapshot_limits(*values)) return call.reject(*broken);
  const framework::App app = call.app();
  auto path = shell_settings_snapshot_path(app.platform().system().app_data_dir(app.identifier()));
  if (!path) return call.reject(path.error());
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
  if (!*loaded) return call.resolve(nullptr);
  call.resolve(framework::Json::parse(**loaded));
}

}  // namespace tessaran::feedback
