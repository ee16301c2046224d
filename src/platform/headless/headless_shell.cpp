// Shell surfaces of the headless desktop: menus, tray, dialogs, clipboard, notifications.

#include "platform/headless/headless_platform.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// Shell

Result<void> HeadlessPlatform::set_app_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetAppMenu); !ok) return ok;
  app_menu_ = menu;
  return {};
}

Result<void> HeadlessPlatform::popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) {
  std::optional<std::string> choice;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked(Op::ShellPopupMenu); !ok) return ok;
    if (!windows_.contains(window_label)) return fail(not_found("window", window_label));
    popups_.push_back(PopupRecord{window_label, menu.render_text(), position});
    if (popup_choice_) choice = std::exchange(popup_choice_, std::nullopt).value();
  }
  // The click arrives while the popup is still open, as with a real blocking popup.
  if (choice) host().on_menu_event(*choice);
  return {};
}

Result<void> HeadlessPlatform::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellCreateTray); !ok) return ok;
  if (trays_.contains(spec.id)) return fail(fmt::format("tray `{}` already exists", spec.id));
  trays_[spec.id] = spec;
  tray_visible_[spec.id] = true;
  return {};
}

Result<void> HeadlessPlatform::set_tray_menu(const std::string& tray_id, const Menu& menu) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayMenu); !ok) return ok;
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return fail(not_found("tray", tray_id));
  it->second.menu = menu;
  return {};
}

Result<void> HeadlessPlatform::set_tray_tooltip(const std::string& tray_id, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayTooltip); !ok) return ok;
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return fail(not_found("tray", tray_id));
  it->second.tooltip = text;
  return {};
}

Result<void> HeadlessPlatform::set_tray_visible(const std::string& tray_id, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetTrayVisible); !ok) return ok;
  if (!trays_.contains(tray_id)) return fail(not_found("tray", tray_id));
  tray_visible_[tray_id] = visible;
  return {};
}

// Without a scripted answer a dialog counts as cancelled.
Result<bool> HeadlessPlatform::message_box(const MessageBoxSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellMessageBox); !ok) return tl::unexpected(ok.error());
  message_boxes_.push_back(spec);
  if (message_box_answers_.empty()) return spec.buttons == MessageButtons::Ok;
  bool answer = message_box_answers_.front();
  message_box_answers_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::pick_folder(const FolderPickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickFolder); !ok) return tl::unexpected(ok.error());
  folder_picks_.push_back(spec);
  if (folder_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

Result<std::vector<std::filesystem::path>> HeadlessPlatform::pick_files(const FilePickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickFiles); !ok) return tl::unexpected(ok.error());
  file_picks_.push_back(spec);
  if (file_answers_.empty()) return std::vector<std::filesystem::path>{};
  auto answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  if (!spec.multiple && answer.size() > 1) answer.resize(1);
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::save_file(const SaveFileSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSaveFile); !ok) return tl::unexpected(ok.error());
  save_dialogs_.push_back(spec);
  if (save_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

Result<void> HeadlessPlatform::add_recent_document(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellAddRecentDocument); !ok) return ok;
  recent_documents_.push_back(path);
  return {};
}

Result<void> HeadlessPlatform::clipboard_write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardWriteText); !ok) return ok;
  clipboard_text_ = text;
  clipboard_files_.clear();
  return {};
}

Result<std::string> HeadlessPlatform::clipboard_read_text() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardReadText); !ok) return tl::unexpected(ok.error());
  return clipboard_text_;
}

Result<void> HeadlessPlatform::clipboard_write_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardWriteFiles); !ok) return ok;
  clipboard_files_ = paths;
  clipboard_text_.clear();
  return {};
}

Result<void> HeadlessPlatform::show_notification(const NotificationSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellShowNotification); !ok) return ok;
  notifications_.push_back(spec);
  return {};
}

Result<NotificationPermission> HeadlessPlatform::notification_permission() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellNotificationPermission); !ok) return tl::unexpected(ok.error());
  return notification_permission_;
}

Result<void> HeadlessPlatform::set_badge_count(std::optional<std::int64_t> count) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellSetBadgeCount); !ok) return ok;
  badge_ = count;
  return {};
}

Result<void> HeadlessPlatform::play_sound(const Bytes& wav, std::uint8_t volume) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPlaySound); !ok) return ok;
  if (volume > 100) return fail("volume must be 0 to 100");
  sounds_.emplace_back(wav.size(), volume);
  return {};
}

Result<void> HeadlessPlatform::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellOpenUrl); !ok) return ok;
  opened_urls_.push_back(url);
  return {};
}

Result<void> HeadlessPlatform::open_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellOpenPath); !ok) return ok;
  opened_paths_.push_back(path);
  return {};
}

Result<void> HeadlessPlatform::reveal_path(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellRevealPath); !ok) return ok;
  revealed_paths_.push_back(path);
  return {};
}

}  // namespace tessaran::platform::headless
