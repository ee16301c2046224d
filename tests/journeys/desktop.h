#pragma once

// A desktop session of its own for one journey, of the kind TESSARAN_JOURNEY_SESSION names:
//   x11     an X server (Xvfb) with a window manager (openbox); the default
//   mutter  GNOME's compositor, headless, Wayland only, with PipeWire for its screen casts
//   sway    a wlroots compositor, headless with the pixman renderer, run as "nobody" (it
//           refuses root)
// Each has a private D-Bus session bus, and on request the Secret Service
// (gnome-keyring-daemon, unlocked) and a notification daemon (dunst) on that bus. The
// profile is a fresh home with its XDG folders. Every process started here carries a mark
// in its environment; when the session ends, whatever still carries it (also what the bus
// started on demand, such as the accessibility bus) is killed by its id.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "wait_until.h"

namespace tessaran::journeys {

// The screen of every session.
inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

enum class Session { x11, mutter, sway };
// The session TESSARAN_JOURNEY_SESSION chooses (x11 when unset); none for an unknown name.
std::optional<Session> chosen_session();
const char* session_name(Session session);
inline bool wayland(Session session) { return session != Session::x11; }

struct DesktopOptions {
  bool secret_service = false;
  bool notifications = false;
  // The screen's scale (Wayland only): at 2 its monitor has twice the pixels each way and
  // the same 1280x800 logical ones, which input, window places and pictures count in.
  int scale = 1;
  // sway: its stock configuration (windows tiled, with sway's own title bars and borders)
  // instead of floating windows without borders.
  bool sway_stock = false;
  // sway: a bar along the top with its tray (swaybar, a StatusNotifier host).
  bool sway_bar = false;
};

class Desktop {
 public:
  explicit Desktop(DesktopOptions options = {});
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Empty when every part started; else what did not.
  const std::string& failure() const { return failure_; }

  Session session() const { return session_; }
  int scale() const { return scale_; }
  // X11: the display (":3"). Wayland: the compositor's socket, a full path.
  const std::string& display() const { return display_; }
  // sway: its IPC socket (for swaymsg).
  const std::string& sway_socket() const { return sway_socket_; }
  const std::string& bus_address() const { return bus_address_; }
  // The profile: home and XDG folders, kept for the whole journey (across restarts).
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path data_home() const { return home_ / ".local" / "share"; }
  std::filesystem::path state_home() const { return home_ / ".local" / "state"; }
  std::filesystem::path cache_home() const { return home_ / ".cache"; }
  std::filesystem::path runtime_dir() const { return home_ / "run"; }
  std::filesystem::path downloads_dir() const { return home_ / "Downloads"; }

  // The environment of a process of this session (the program, secret-tool, dunstctl).
  std::vector<std::string> environment() const;

  // Runs a tool of the session to its end (stdout captured); none when it did not end in time.
  struct Output {
    int status = -1;
    std::string out;
  };
  Output run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Whether a name has an owner on the session bus.
  bool bus_name_owned(const std::string& name) const;

  // The notifications dunst has shown, as `dunstctl history` tells them (summary and body).
  struct Notice {
    std::string app;
    std::string summary;
    std::string body;
  };
  std::vector<Notice> notification_history() const;

  // Processes of this session that run `executable` (such as one the program started
  // itself, which is no child of the test).
  std::vector<pid_t> processes_running(const std::filesystem::path& executable) const;
  // Ends such a process as a session's end does (SIGTERM, then SIGKILL); whether it ended
  // by the first.
  bool end_process(pid_t pid, std::chrono::milliseconds limit) const;

 private:
  std::string start_x();
  std::string start_bus();
  std::string start_window_manager();
  std::string start_pipewire();
  std::string start_mutter();
  std::string scale_mutter_monitor();
  std::string start_sway();
  std::string start_sway_bar();
  std::string start_secret_service();
  std::string start_notifications();
  void sweep_marked_processes() const;
  bool carries_mark(pid_t pid) const;

  Session session_ = Session::x11;
  int scale_ = 1;
  bool sway_stock_ = false;
  bool sway_bar_ = false;
  std::string failure_;
  std::string mark_;
  std::filesystem::path sway_dir_;  // sway's own runtime folder and configuration, its user's
  std::string sway_socket_;
  std::filesystem::path home_;
  std::filesystem::path session_dir_;  // bus config, service files, keyring password
  std::string display_;
  std::string bus_address_;
  testing::ChildProcess xvfb_;
  testing::ChildProcess bus_;
  testing::ChildProcess window_manager_;  // openbox, mutter or sway
  testing::ChildProcess bar_;             // swaybar
  testing::ChildProcess pipewire_;
  testing::ChildProcess wireplumber_;
  testing::ChildProcess keyring_;
  testing::ChildProcess dunst_;
};

// wait_until, asking every 50 ms: each question may read the screen or the tree.
template <typename Ready>
bool poll_until(Ready&& ready, std::chrono::milliseconds limit) {
  return tessaran::testing::wait_until(std::forward<Ready>(ready), limit, std::chrono::milliseconds(50));
}

// The text of a file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace tessaran::journeys
