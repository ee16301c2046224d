// Shell surfaces of the headless desktop: menus, tray, dialogs, clipboard, notifications.

#include "platform/headless/headless_platform.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/watched.h"
#include "platform/headless/headless_internal.h"

namespace tessaran::platform::headless {

// ---------------------------------------------------------------------------
// Shell

Result<void> HeadlessPlatform::do_set_app_menu(const Menu& menu) {
  std::lock_guard lock(mutex_);
  // The gate comes before any change and is called with mutex_ held. When it refuses, the earlier
  // menu stays in place.
  if (auto ok = gate_locked(Op::ShellSetAppMenu); !ok) return ok;
  app_menu_ = menu;
  return {};
}

// Nothing waits for a user here: the popup is recorded, the test's hook runs in place of the modal
// loop, and a scripted choice is posted for later. The two locals carry the hook and the choice
// out of the locked block.
Result<void> HeadlessPlatform::do_popup_menu(const std::string& window_label, const Menu& menu, LogicalPoint position) {
  std::optional<std::string> choice;
  std::function<void()> during;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = gate_locked(Op::ShellPopupMenu); !ok) return ok;
    if (!windows_.contains(window_label)) return fail(not_found("window", window_label));
    // The menu is kept as rendered text, so later changes to the caller's Menu do not alter the
    // record.
    popups_.push_back(PopupRecord{window_label, menu.render_text(), position});
    // The exchange empties popup_choice_, so one scripted choice serves one popup and the next
    // popup reports nothing.
    if (popup_choice_) choice = std::exchange(popup_choice_, std::nullopt).value();
    // Copied so that it can run once the lock is gone; the hook may then call methods that take
    // mutex_.
    during = during_popup_;
  }
  // What the modal loop of a real popup would run while it is open.
  if (during) during();
  // As on the desktop, the chosen item is reported after the popup call returned.
  if (choice) post([this, id = *choice] { host().on_menu_event(id); });
  return {};
}

// An id can be created once. trays_ and tray_visible_ get their entries together, which lets the
// other tray methods check trays_ alone.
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
  // Just the menu of the stored spec is replaced; its tooltip and other fields stay.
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
  if (auto ok = gate_locked(Op::ShellMessageBox); !ok) return propagate(ok);
  message_boxes_.push_back(spec);
  // With no answer queued, a box with only an Ok button returns true, as there is nothing to
  // decline; any other button set returns false.
  if (message_box_answers_.empty()) return spec.buttons == MessageButtons::Ok;
  bool answer = message_box_answers_.front();
  message_box_answers_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::do_pick_folder(const FolderPickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickFolder); !ok) return propagate(ok);
  folder_picks_.push_back(spec);
  if (folder_answers_.empty()) return std::optional<std::filesystem::path>{};
  // The answer is moved out before pop_front, which destroys the front element.
  auto answer = std::move(folder_answers_.front());
  folder_answers_.pop_front();
  return answer;
}

Result<std::vector<std::filesystem::path>> HeadlessPlatform::do_pick_files(const FilePickSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickFiles); !ok) return propagate(ok);
  file_picks_.push_back(spec);
  if (file_answers_.empty()) return std::vector<std::filesystem::path>{};
  auto answer = std::move(file_answers_.front());
  file_answers_.pop_front();
  // The queued answer is already gone at this point, so the surplus is dropped and not saved for
  // the next dialog: {a, b, c} gives {a}.
  if (!spec.multiple && answer.size() > 1) answer.resize(1);
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessPlatform::do_pick_save_file(const SaveFileSpec& spec) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPickSaveFile); !ok) return propagate(ok);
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
  // The clipboard holds one kind of content at a time, so writing text removes the files, and
  // do_clipboard_write_files clears the text in turn.
  clipboard_files_.clear();
  return {};
}

Result<std::string> HeadlessPlatform::do_clipboard_read_text() {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellClipboardReadText); !ok) return propagate(ok);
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
  if (auto ok = gate_locked(Op::ShellNotificationPermission); !ok) return propagate(ok);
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
  // Waits until the sound has ended or the limit has passed; the result tells whether it ended in
  // time.
  bool wait_for(std::chrono::milliseconds limit) override {
    return state_.wait_for(limit, [](const State& state) { return state.ended; });
  }
  void stop() override {
    state_.change([](State& state) {
      // A sound that has already ended is not marked as stopped, so sounds_stopped counts just
      // those cut off while still playing.
      if (state.ended) return;
      state.ended = true;
      state.stopped = true;
    });
  }
  // The natural end: it leaves stopped as it is, which keeps it apart from stop().
  void end() {
    state_.change([](State& state) { state.ended = true; });
  }
  bool ended() const {
    return state_.read([](const State& state) { return state.ended; });
  }
  bool stopped() const {
    return state_.read([](const State& state) { return state.stopped; });
  }

 private:
  // stopped is set together with ended, so a stopped sound is also an ended one. Both flags sit in
  // one Watched value so that a reader cannot see one change without the other.
  struct State {
    bool ended = false;
    bool stopped = false;
  };
  Watched<State> state_;
};

Result<std::shared_ptr<SoundPlayback>> HeadlessPlatform::do_play_sound(const Bytes& wav, std::uint8_t volume) {
  std::lock_guard lock(mutex_);
  if (auto ok = gate_locked(Op::ShellPlaySound); !ok) return propagate(ok);
  sounds_.emplace_back(wav.size(), volume);
  auto sound = std::make_shared<HeadlessSound>();
  // Unless the test holds sounds, the sound has ended before the caller gets it, and waiting on it
  // has nothing to wait for.
  if (!sounds_held_) sound->end();
  // The list shares ownership with the caller, so the sound can still be ended and counted after
  // the caller lets go of its handle.
  live_sounds_.push_back(sound);
  return std::shared_ptr<SoundPlayback>(sound);
}

// Applies to sounds started from now on. Passing false does not end those already held; end_sounds
// does that.
void HeadlessPlatform::hold_sounds(bool held) {
  std::lock_guard lock(mutex_);
  sounds_held_ = held;
}

// Ends the sounds started so far but leaves sounds_held_ alone, so a sound played afterwards is
// still held if the hold is on.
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

// Gives nullopt for an unknown tray and also for a known one whose icon was not set through
// do_set_tray_icon.
std::optional<IconPicture> HeadlessPlatform::tray_icon(const std::string& tray_id) const {
  std::lock_guard lock(mutex_);
  auto it = tray_icons_.find(tray_id);
  if (it == tray_icons_.end()) return std::nullopt;
  return it->second;
}

// The flag is a Watched value apart from mutex_, so a thread waiting for its release does not keep
// others from using the platform.
void HeadlessPlatform::hold_system_handlers(bool held) {
  handlers_held_.change([&](bool& value) { value = held; });
}

// Call this without holding mutex_, since it takes the lock itself and may wait. While handlers
// are held, the main thread fails at once and other threads wait for the release; after that the
// ordinary gate decides.
Result<void> HeadlessPlatform::gate_handler(Op op) {
  const auto held = [](bool value) { return value; };
  const auto released = [](bool value) { return !value; };
  if (std::this_thread::get_id() == main_thread_ && handlers_held_.read(held)) {
    std::string text = fmt::format("headless: `{}` would block the main thread", op_name(op));
    {
      std::lock_guard lock(mutex_);
      // This path returns before gate(op), so the attempt is added to operations_ by hand. The
      // timeout path below does the same.
      operations_.push_back(op);
    }
    log::error(kLogTarget, "{}", text);
    return fail(std::move(text));
  }
  // A test that holds the handlers lets them go within its own limits; this one only
  // keeps a forgotten hold from hanging the run.
  if (!handlers_held_.wait_for(kHandlerHoldLimit, released)) {
    std::lock_guard lock(mutex_);
    operations_.push_back(op);
    return fail(fmt::format("headless: `{}` waited {} s for held system handlers", op_name(op),
                            std::chrono::duration_cast<std::chrono::seconds>(kHandlerHoldLimit).count()));
  }
  return gate(op);
}

// The system's handlers answer on any thread, as GIO's do: they may stat the file, ask
// the desktop and start a program, so callers keep them off the main thread.
Result<void> HeadlessPlatform::do_open_url(const std::string& url) {
  // The gate runs before the lock is taken: a wait with mutex_ held would shut out all other calls
  // for up to kHandlerHoldLimit. The url is recorded only once the gate has let it through.
  if (auto ok = gate_handler(Op::ShellOpenUrl); !ok) return ok;
  std::lock_guard lock(mutex_);
  opened_urls_.push_back(url);
  return {};
}

Result<void> HeadlessPlatform::do_open_path(const std::filesystem::path& path) {
  if (auto ok = gate_handler(Op::ShellOpenPath); !ok) return ok;
  std::lock_guard lock(mutex_);
  opened_paths_.push_back(path);
  return {};
}

Result<void> HeadlessPlatform::do_reveal_path(const std::filesystem::path& path) {
  if (auto ok = gate_handler(Op::ShellRevealPath); !ok) return ok;
  std::lock_guard lock(mutex_);
  revealed_paths_.push_back(path);
  return {};
}

}  // namespace tessaran::platform::headless
