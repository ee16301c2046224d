// Shell surfaces of the headless desktop: menus, tray, dialogs, clipboard, notifications.

#include "platform/headless/headless_platform.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.h"
#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// Shell

Result<void> HeadlessPlatform::do_set_app_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetAppMenu); !ok) return ok;
  app_menu_ = menu;
  return {};
}

Result<void> HeadlessPlatform::do_popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) {
  std::optional<std::string> choice;
  std::function<void()> during;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked(Op::ShellPopupMenu); !ok) return ok;
    if (!windows_.contains(window_label)) return fail(not_found("window", window_label));
    popups_.push_back(PopupRecord{window_label, menu.render_text(), position});
    if (popup_choice_) choice = std::exchange(popup_choice_, std::nullopt).value();
    during = during_popup_;
  }
  // What the modal loop of a real popup would run while it is open.
  if (during) during();
  // As on the desktop, the chosen item is reported after the popup call returned.
  if (choice) post([this, id = *choice] { host().on_menu_event(id); });
  return {};
}

Result<void> HeadlessPlatform::do_create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellCreateTray); !ok) return ok;
  if (trays_.contains(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
  trays_[spec.id] = spec;
  tray_visible_[spec.id] = true;
  return {};
}

Result<void> HeadlessPlatform::do_set_tray_menu(const std::string& tray_id, const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayMenu); !ok) return ok;
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return fail(not_found("tray", tray_id));
  it->second.menu = menu;
  return {};
}

Result<void> HeadlessPlatform::do_set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayTooltip); !ok) return ok;
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return fail(not_found("tray", tray_id));
  it->second.tooltip = text;
  return {};
}

Result<void> HeadlessPlatform::do_set_tray_visible(const std::string& tray_id, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayVisible); !ok) return ok;
  if (!trays_.contains(tray_id)) return fail(not_found("tray", tray_id));
  tray_visible_[tray_id] = visible;
  return {};
}

// Without a scripted answer a dialog counts as cancelled.
Result<bool> HeadlessPlatform::do_message_box(const MessageBoxSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellMessageBox); !ok) return tl::unexpected(ok.error());
  message_boxes_.push_back(spec);
  if (message_box_answers_.empty()) return spec.buttons == MessageButtons::Ok;
  bool answer = message_box_answers_.front();
  message_box_answers_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::do_pick_folder(const FolderPickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickFolder); !ok) return tl::unexpected(ok.error());
  folder_picks_.push_back(spec);
  if (folder_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

Result<std::vector<std::filesystem::path>> HeadlessPlatform::do_pick_files(const FilePickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickFiles); !ok) return tl::unexpected(ok.error());
  file_picks_.push_back(spec);
  if (file_answers_.empty()) return std::vector<std::filesystem::path>{};
  auto answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  if (!spec.multiple && answer.size() > 1) answer.resize(1);
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::do_pick_save_file(const SaveFileSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickSaveFile); !ok) return tl::unexpected(ok.error());
  save_picks_.push_back(spec);
  if (save_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

Result<void> HeadlessPlatform::do_clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardWriteText); !ok) return ok;
  clipboard_text_ = text;
  clipboard_files_.clear();
  return {};
}

Result<std::string> HeadlessPlatform::do_clipboard_read_text() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardReadText); !ok) return tl::unexpected(ok.error());
  return clipboard_text_;
}

Result<void> HeadlessPlatform::do_clipboard_write_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardWriteFiles); !ok) return ok;
  clipboard_files_ = paths;
  clipboard_text_.clear();
  return {};
}

Result<void> HeadlessPlatform::do_show_notification(const NotificationSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellShowNotification); !ok) return ok;
  notifications_.push_back(spec);
  return {};
}

Result<NotificationPermission> HeadlessPlatform::do_notification_permission() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellNotificationPermission); !ok) return tl::unexpected(ok.error());
  return notification_permission_;
}

Result<void> HeadlessPlatform::do_set_badge_count(std::optional<std::int64_t> count) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetBadgeCount); !ok) return ok;
  badge_ = count;
  return {};
}

// A recorded sound: it ends at once, or when the test ends held sounds, or when stopped.
class HeadlessSound final : public SoundPlayback {
 public:
  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    stopped_ = true;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool stopped_ = false;
};

Result<std::shared_ptr<SoundPlayback>> HeadlessPlatform::do_play_sound(const Bytes& wav, std::uint8_t volume) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPlaySound); !ok) return tl::unexpected(ok.error());
  sounds_.emplace_back(wav.size(), volume);
  auto sound = std::make_shared<HeadlessSound>();
  if (!sounds_held_) sound->end();
  live_sounds_.push_back(sound);
  return std::shared_ptr<SoundPlayback>(sound);
}

void HeadlessPlatform::hold_sounds(bool held) {
  std::lock_guard lock(mutex_);
  sounds_held_ = held;
}

void HeadlessPlatform::end_sounds() {
  std::lock_guard lock(mutex_);
  for (auto& sound : live_sounds_) sound->end();
}

std::size_t HeadlessPlatform::sounds_stopped() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(live_sounds_.begin(), live_sounds_.end(), [](const auto& sound) { return sound->stopped(); }));
}

std::size_t HeadlessPlatform::sounds_playing() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(live_sounds_.begin(), live_sounds_.end(), [](const auto& sound) { return !sound->ended(); }));
}

Result<void> HeadlessPlatform::do_set_tray_icon(const std::string& tray_id, const Bytes& rgba, std::uint32_t width,
                                                std::uint32_t height) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayIcon); !ok) return ok;
  if (!trays_.contains(tray_id)) return fail(not_found("tray", tray_id));
  tray_icons_[tray_id] = IconPicture{rgba, width, height};
  return {};
}

std::optional<IconPicture> HeadlessPlatform::tray_icon(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = tray_icons_.find(tray_id);
  if (it == tray_icons_.end()) return std::nullopt;
  return it->second;
}

void HeadlessPlatform::hold_system_handlers(bool held) {
  {
    std::lock_guard lock(mutex_);
    handlers_held_ = held;
  }
  handlers_released_.notify_all();
}

Result<void> HeadlessPlatform::gate_handler_locked(Op op, std::unique_lock<std::mutex>& lock) {
  if (handlers_held_ && std::this_thread::get_id() == main_thread_) {
    operations_.push_back(op);
    std::string text = fmt::format("headless: `{}` would block the main thread", op_name(op));
    log::error(kLogTarget, "{}", text);
    return fail(std::move(text));
  }
  handlers_released_.wait(lock, [&] { return !handlers_held_; });
  return gate_locked(op);
}

// The system's handlers answer on any thread, as GIO's do: they may stat the file, ask
// the desktop and start a program, so callers keep them off the main thread.
Result<void> HeadlessPlatform::do_open_url(const std::string& url) {
  std::unique_lock lock(mutex_);
  if (auto ok = gate_handler_locked(Op::ShellOpenUrl, lock); !ok) return ok;
  opened_urls_.push_back(url);
  return {};
}

Result<void> HeadlessPlatform::do_open_path(const std::filesystem::path& path) {
  std::unique_lock lock(mutex_);
  if (auto ok = gate_handler_locked(Op::ShellOpenPath, lock); !ok) return ok;
  opened_paths_.push_back(path);
  return {};
}

Result<void> HeadlessPlatform::do_reveal_path(const std::filesystem::path& path) {
  std::unique_lock lock(mutex_);
  if (auto ok = gate_handler_locked(Op::ShellRevealPath, lock); !ok) return ok;
  revealed_paths_.push_back(path);
  return {};
}

}  // namespace tessaran::platform::headless
