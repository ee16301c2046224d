// System integration and facts of the headless desktop.

#include "platform/headless/headless_platform.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// System

Result<void> HeadlessPlatform::do_enable_autostart(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemEnableAutostart); !ok) return ok;
  // Storing the list is what turns autostart on, so an empty list still counts as enabled. A
  // second call replaces the earlier arguments.
  autostart_ = args;
  return {};
}

Result<void> HeadlessPlatform::do_disable_autostart() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemDisableAutostart); !ok) return ok;
  autostart_.reset();
  return {};
}

Result<bool> HeadlessPlatform::do_is_autostart_enabled() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemIsAutostartEnabled); !ok) return propagate(ok);
  return autostart_.has_value();
}

// The identifier is ignored: the answer is the flag from set_single_instance_primary, and asking
// again does not change it.
Result<bool> HeadlessPlatform::do_acquire_single_instance(const std::string&) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemAcquireSingleInstance); !ok) return propagate(ok);
  return single_instance_primary_;
}

// Passes no gate and only raises a flag for the test to read. do_acquire_single_instance neither
// looks at the flag nor lowers it.
void HeadlessPlatform::do_release_single_instance() {
  std::lock_guard lock(mutex_);
  single_instance_released_ = true;
}

bool HeadlessPlatform::single_instance_released() const {
  std::lock_guard lock(mutex_);
  return single_instance_released_;
}

Result<void> HeadlessPlatform::do_forward_to_primary(const std::vector<std::string>& args,
                                                     const std::filesystem::path& cwd) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemForwardToPrimary); !ok) return ok;
  forwarded_.emplace_back(args, cwd);
  return {};
}

// The path is ignored, so each location reports the same scripted figure.
Result<std::uint64_t> HeadlessPlatform::do_free_disk_space(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemFreeDiskSpace); !ok) return propagate(ok);
  return free_disk_space_;
}

Result<MemoryInfo> HeadlessPlatform::do_memory() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemMemory); !ok) return propagate(ok);
  return memory_;
}

Result<std::string> HeadlessPlatform::do_os_version() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemOsVersion); !ok) return propagate(ok);
  return os_version_;
}

Result<DesktopSession> HeadlessPlatform::do_desktop_session() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemDesktopSession); !ok) return propagate(ok);
  return desktop_session_;
}

Result<Modifiers> HeadlessPlatform::do_modifier_keys() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemModifierKeys); !ok) return propagate(ok);
  return modifiers_;
}

// There is one listener slot: a new listener replaces the old one, and an empty function switches
// the reports off. Registering does not call it.
void HeadlessPlatform::do_watch_modifier_keys(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  modifiers_listener_ = std::move(changed);
}

// The listener is copied under the lock and called after it is released, so it may call
// do_modifier_keys, which locks mutex_. A listener replaced between the copy and the call is still
// told this once.
void HeadlessPlatform::tell_modifiers_listener() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = modifiers_listener_;
  }
  if (listener) listener();
}

Result<std::filesystem::path> HeadlessPlatform::do_app_data_dir(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemAppDataDir); !ok) return propagate(ok);
  // An unset root is an error and not a relative path, which would otherwise resolve against the
  // working directory.
  if (app_data_root_.empty()) return fail("no application data folder was set");
  // Only the path is put together; no folder is created. The identifier must be relative, because
  // operator/ drops the left side when the right side is absolute.
  return app_data_root_ / identifier;
}

Result<std::filesystem::path> HeadlessPlatform::do_app_log_dir(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemAppLogDir); !ok) return propagate(ok);
  if (log_root_.empty()) return fail("no log folder was set");
  // The log folder gets one level more than the data folder: root "/t" and identifier "app" give
  // "/t/app/logs".
  return log_root_ / identifier / "logs";
}

Result<std::filesystem::path> HeadlessPlatform::do_download_dir() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemDownloadDir); !ok) return propagate(ok);
  // The gate has already been passed here, so a scripted refusal is reported ahead of the missing
  // folder.
  if (downloads_.empty()) return fail("no download folder was set");
  return downloads_;
}

Result<std::filesystem::path> HeadlessPlatform::do_home_dir() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::SystemHomeDir); !ok) return propagate(ok);
  if (home_.empty()) return fail("no home folder was set");
  return home_;
}

}  // namespace tessaran::platform::headless
