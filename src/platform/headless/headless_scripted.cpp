// Scripted answers and facts the test sets, and what the test reads back.

#include "platform/headless/headless_platform.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// Scripted answers and facts

void HeadlessPlatform::push_message_box_answer(bool answer) {
  std::lock_guard lock(mutex_);
  message_box_answers_.push_back(answer);
}
// A nullopt is an answer of its own and holds its place in the queue: push nullopt and then a
// folder, and the first dialog is cancelled while the second gets the folder.
void HeadlessPlatform::push_folder_pick(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  folder_answers_.push_back(std::move(folder));
}
// One vector answers one dialog, however many files it holds. do_pick_files cuts it to the first
// file when the dialog allows a single choice.
void HeadlessPlatform::push_files_pick(std::vector<std::filesystem::path> files) {
  std::lock_guard lock(mutex_);
  file_answers_.push_back(std::move(files));
}
void HeadlessPlatform::push_save_pick(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(file));
}
// The new value is stored before the listener runs, so a listener that asks do_modifier_keys
// already sees it. The listener is told even when the value did not change.
void HeadlessPlatform::set_modifiers(Modifiers modifiers) {
  {
    // The inner block ends the lock before tell_modifiers_listener, which takes mutex_ itself.
    std::lock_guard lock(mutex_);
    modifiers_ = modifiers;
  }
  tell_modifiers_listener();
}
void HeadlessPlatform::set_free_disk_space(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  free_disk_space_ = bytes;
}
void HeadlessPlatform::set_desktop_theme(Theme theme) {
  std::lock_guard lock(mutex_);
  desktop_theme_ = theme;
}
void HeadlessPlatform::set_memory(MemoryInfo info) {
  std::lock_guard lock(mutex_);
  memory_ = info;
}
void HeadlessPlatform::set_os_version(std::string text) {
  std::lock_guard lock(mutex_);
  os_version_ = std::move(text);
}
void HeadlessPlatform::set_desktop_session(DesktopSession session) {
  std::lock_guard lock(mutex_);
  desktop_session_ = std::move(session);
}
// Replaces all four folders in one step. An empty path counts as not set: the matching
// do_app_data_dir, do_app_log_dir, do_download_dir or do_home_dir then fails.
void HeadlessPlatform::set_folders(std::filesystem::path app_data_root, std::filesystem::path log_root,
                                   std::filesystem::path downloads, std::filesystem::path home) {
  std::lock_guard lock(mutex_);
  app_data_root_ = std::move(app_data_root);
  log_root_ = std::move(log_root);
  downloads_ = std::move(downloads);
  home_ = std::move(home);
}
void HeadlessPlatform::set_single_instance_primary(bool primary) {
  std::lock_guard lock(mutex_);
  single_instance_primary_ = primary;
}
void HeadlessPlatform::set_notification_permission(NotificationPermission permission) {
  std::lock_guard lock(mutex_);
  notification_permission_ = permission;
}
// Appends without a gate and without looking for an equal cookie, whereas do_set_cookie first
// removes those with the same name, domain and path.
void HeadlessPlatform::add_cookie(Cookie cookie) {
  std::lock_guard lock(mutex_);
  cookies_.push_back(std::move(cookie));
}

// ---------------------------------------------------------------------------
// Reading back

bool HeadlessPlatform::has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}
bool HeadlessPlatform::has_webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return webviews_.contains(label);
}
std::optional<WindowSnapshot> HeadlessPlatform::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.snap;
}
// Returns a copy of the record's snapshot, with document_scripts worked out at the time of the
// call from the current url. The result is not written back, so a later navigation can change the
// answer.
std::optional<WebviewSnapshot> HeadlessPlatform::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  if (it == webviews_.end()) return std::nullopt;
  WebviewSnapshot snap = it->second.snap;
  // The user-script allow list, as WebKit applies it: "*" matches any run of characters.
  auto matches = [](std::string_view pattern, std::string_view url) {
    // p and u walk the pattern and the url; star is the place of the last "*" seen and mark the
    // url position where the text after that star is being tried.
    std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
    while (u < url.size()) {
      if (p < pattern.size() && pattern[p] == '*') {
        // The star first stands for nothing. "a*c" against "abcc" sets star = 1 and mark = 1, then
        // fails on "b" and retries from 2; "c" fits there but the url goes on, so it retries from
        // 3 and ends with both used up.
        star = p++;
        mark = u;
      } else if (p < pattern.size() && pattern[p] == url[u]) {
        ++p;
        ++u;
      } else if (star != std::string_view::npos) {
        // On a mismatch the last star takes in one more character and matching resumes right after
        // it. Earlier stars need no second try, since the last one can absorb whatever they would
        // have.
        p = star + 1;
        u = ++mark;
      } else {
        // With no star to fall back on, the first differing character decides.
        return false;
      }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The pattern must cover the whole url, not just its start: "ab" does not match "abc", but
    // "ab*" does.
    return p == pattern.size();
  };
  // An empty list means no restriction, so the scripts count for every url.
  const bool allowed = snap.init_script_origins.empty() ||
                       std::any_of(snap.init_script_origins.begin(), snap.init_script_origins.end(),
                                   [&](const std::string& pattern) { return matches(pattern, snap.url); });
  if (allowed) snap.document_scripts = snap.init_scripts;
  return snap;
}
std::vector<std::string> HeadlessPlatform::webview_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, rec] : webviews_) out.push_back(label);
  return out;
}
std::vector<std::string> HeadlessPlatform::registered_schemes() const {
  std::lock_guard lock(mutex_);
  return scheme_order_;
}
// An empty string stands for no menu having been set.
std::string HeadlessPlatform::app_menu_text() const {
  std::lock_guard lock(mutex_);
  return app_menu_ ? app_menu_->render_text() : std::string();
}
std::string HeadlessPlatform::tray_menu_text(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  return it == trays_.end() ? std::string() : it->second.menu.render_text();
}
std::optional<TraySpec> HeadlessPlatform::tray(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(tray_id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}
// Visibility lives in its own map beside the TraySpec. do_create_tray starts it as true, and
// nullopt means no entry under that id.
std::optional<bool> HeadlessPlatform::tray_visible(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = tray_visible_.find(tray_id);
  if (it == tray_visible_.end()) return std::nullopt;
  return it->second;
}
std::vector<PopupRecord> HeadlessPlatform::popups() const {
  std::lock_guard lock(mutex_);
  return popups_;
}
std::vector<MessageBoxSpec> HeadlessPlatform::message_boxes() const {
  std::lock_guard lock(mutex_);
  return message_boxes_;
}
std::vector<FolderPickSpec> HeadlessPlatform::folder_picks() const {
  std::lock_guard lock(mutex_);
  return folder_picks_;
}
std::vector<FilePickSpec> HeadlessPlatform::file_picks() const {
  std::lock_guard lock(mutex_);
  return file_picks_;
}
std::vector<SaveFileSpec> HeadlessPlatform::save_picks() const {
  std::lock_guard lock(mutex_);
  return save_picks_;
}
std::vector<StandardItem> HeadlessPlatform::standard_items_performed() const {
  std::lock_guard lock(mutex_);
  return standard_performed_;
}
std::vector<NotificationSpec> HeadlessPlatform::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}
std::optional<std::int64_t> HeadlessPlatform::badge() const {
  std::lock_guard lock(mutex_);
  return badge_;
}
// Each pair is the byte length of the sound data and the volume, in the order played; the data
// itself is not kept.
std::vector<std::pair<std::size_t, std::uint8_t>> HeadlessPlatform::sounds_played() const {
  std::lock_guard lock(mutex_);
  return sounds_;
}
std::string HeadlessPlatform::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_text_;
}
std::vector<std::filesystem::path> HeadlessPlatform::clipboard_files() const {
  std::lock_guard lock(mutex_);
  return clipboard_files_;
}
std::vector<std::string> HeadlessPlatform::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}
std::vector<std::filesystem::path> HeadlessPlatform::opened_paths() const {
  std::lock_guard lock(mutex_);
  return opened_paths_;
}
std::vector<std::filesystem::path> HeadlessPlatform::revealed_paths() const {
  std::lock_guard lock(mutex_);
  return revealed_paths_;
}
// An empty vector means autostart is on without arguments, while nullopt means it is off.
std::optional<std::vector<std::string>> HeadlessPlatform::autostart_args() const {
  std::lock_guard lock(mutex_);
  return autostart_;
}
std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> HeadlessPlatform::forwarded_to_primary() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

}  // namespace tessaran::platform::headless
