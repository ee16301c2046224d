#include "desktop.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "screen.h"

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

namespace {

constexpr const char* kMarkVariable = "TESSARAN_JOURNEY_MARK";

std::string random_mark() {
  std::random_device device;
  std::ostringstream out;
  out << std::hex << device() << device() << getpid();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Stops a child by SIGTERM, then SIGKILL when it does not end in time.
void stop(ChildProcess& child) {
  if (!child.running()) return;
  child.signal(SIGTERM);
  if (!child.wait_for_exit(5s)) child = ChildProcess();
}

// A path a helper writes to or waits for: polled until it shows.
std::optional<fs::path> wait_for_file(const fs::path& folder, const std::string& prefix, const std::string& suffix,
                                      std::chrono::milliseconds limit) {
  std::optional<fs::path> found;
  poll_until(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
          const std::string name = entry.path().filename().string();
          if (name.starts_with(prefix) && name.ends_with(suffix) && entry.is_socket(ec)) {
            found = entry.path();
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace

std::optional<Session> chosen_session() {
  const char* name = std::getenv("TESSARAN_JOURNEY_SESSION");
  const std::string chosen = name == nullptr || *name == '\0' ? "x11" : name;
  for (Session session : {Session::x11, Session::mutter, Session::sway}) {
    if (chosen == session_name(session)) return session;
  }
  return std::nullopt;
}

const char* session_name(Session session) {
  switch (session) {
    case Session::mutter:
      return "mutter";
    case Session::sway:
      return "sway";
    case Session::x11:
      break;
  }
  return "x11";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Desktop::Desktop(DesktopOptions options) : mark_(random_mark()) {
  char pattern[] = "/tmp/tessaran-journey-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    failure_ = "cannot make the profile folder";
    return;
  }
  session_dir_ = pattern;
  home_ = session_dir_ / "home";
  for (const auto& folder : {config_home(), data_home(), state_home(), cache_home(), runtime_dir(), downloads_dir()}) {
    fs::create_directories(folder);
  }
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  // What a desktop session's user-dirs set-up leaves: the download folder is ~/Downloads.
  write_text(config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");

  const auto session = chosen_session();
  if (!session) {
    failure_ = "TESSARAN_JOURNEY_SESSION names no session this harness knows (x11, mutter or sway)";
    return;
  }
  session_ = *session;
  if (options.scale != 1 && !wayland(session_)) {
    failure_ = "this harness scales the screen under Wayland only";
    return;
  }
  scale_ = options.scale;
  sway_stock_ = options.sway_stock;
  sway_bar_ = options.sway_bar;
  using Step = std::string (Desktop::*)();
  std::vector<Step> steps;
  switch (session_) {
    case Session::x11:
      steps = {&Desktop::start_x, &Desktop::start_bus, &Desktop::start_window_manager};
      break;
    case Session::mutter:
      steps = {&Desktop::start_bus, &Desktop::start_pipewire, &Desktop::start_mutter};
      if (scale_ != 1) steps.push_back(&Desktop::scale_mutter_monitor);
      break;
    case Session::sway:
      steps = {&Desktop::start_bus, &Desktop::start_sway};
      if (options.sway_bar) steps.push_back(&Desktop::start_sway_bar);
      break;
  }
  for (Step step : steps) {
    failure_ = (this->*step)();
    if (!failure_.empty()) return;
  }
  if (options.secret_service) failure_ = start_secret_service();
  if (failure_.empty() && options.notifications) failure_ = start_notifications();
}

Desktop::~Desktop() {
  stop(dunst_);
  stop(keyring_);
  stop(bar_);
  stop(window_manager_);
  stop(wireplumber_);
  stop(pipewire_);
  stop(bus_);
  sweep_marked_processes();
  stop(xvfb_);
  std::error_code ignored;
  if (!session_dir_.empty()) fs::remove_all(session_dir_, ignored);
  if (!sway_dir_.empty()) fs::remove_all(sway_dir_, ignored);
}

std::vector<std::string> Desktop::environment() const {
  std::vector<std::string> env = {
      "HOME=" + home_.string(),
      "XDG_CONFIG_HOME=" + config_home().string(),
      "XDG_DATA_HOME=" + data_home().string(),
      "XDG_STATE_HOME=" + state_home().string(),
      "XDG_CACHE_HOME=" + cache_home().string(),
      "XDG_RUNTIME_DIR=" + runtime_dir().string(),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "LANG=C.UTF-8",
      "PATH=/usr/bin:/bin",
      std::string(kMarkVariable) + "=" + mark_,
  };
  // What the session of a desktop tells its programs; GTK takes the backend it names.
  switch (session_) {
    case Session::x11:
      env.insert(env.end(), {"DISPLAY=" + display_, "GDK_BACKEND=x11"});
      break;
    case Session::mutter:
      env.insert(env.end(), {"WAYLAND_DISPLAY=" + display_, "GDK_BACKEND=wayland", "XDG_SESSION_TYPE=wayland",
                             "XDG_CURRENT_DESKTOP=GNOME"});
      break;
    case Session::sway:
      env.insert(env.end(), {"WAYLAND_DISPLAY=" + display_, "GDK_BACKEND=wayland", "XDG_SESSION_TYPE=wayland",
                             "XDG_CURRENT_DESKTOP=sway", "SWAYSOCK=" + sway_socket_});
      break;
  }
  // Root inside a container cannot start WebKit's sandbox.
  if (geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
  return env;
}

std::string Desktop::start_x() {
  // -displayfd: Xvfb writes the display number it took once it accepts clients.
  xvfb_ = ChildProcess::spawn({.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                        std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                        "-nolisten", "tcp", "-noreset"},
                               .env = std::vector<std::string>{std::string(kMarkVariable) + "=" + mark_},
                               .cwd = std::nullopt,
                               .capture_stdout = true});
  auto number = xvfb_.read_stdout_line();
  if (!number || number->empty()) return "Xvfb did not start (is it installed?)";
  display_ = ":" + *number;
  return {};
}

std::string Desktop::start_bus() {
  // A bus of the session's own. It starts on demand only the accessibility bus (through
  // which the journeys read what a window shows); the Secret Service and the notification
  // daemon run only when a journey asks for them.
  const fs::path services = session_dir_ / "services";
  fs::create_directories(services);
  std::error_code copied;
  fs::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service", services / "org.a11y.Bus.service", copied);
  if (copied) return "the accessibility bus is not installed (at-spi2-core)";
  const fs::path socket = runtime_dir() / "bus";
  const fs::path config = session_dir_ / "session-bus.conf";
  write_text(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                 socket.string() + "</listen>\n  <servicedir>" + services.string() +
                 "</servicedir>\n"
                 "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  bus_address_ = "unix:path=" + socket.string();
  std::vector<std::string> env = environment();
  bus_ = ChildProcess::spawn(
      {.argv = {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
       .env = env,
       .cwd = std::nullopt,
       .capture_stdout = true});
  auto address = bus_.read_stdout_line();
  if (!address || address->empty()) return "dbus-daemon did not start";
  return {};
}

std::string Desktop::start_window_manager() {
  if (!x11_window_manager_running(display_).has_value()) return "cannot connect to the X server " + display_;
  window_manager_ = ChildProcess::spawn(
      {.argv = {"/usr/bin/openbox", "--sm-disable"}, .env = environment(), .cwd = std::nullopt, .quiet_stderr = true});
  if (!poll_until([&] { return x11_window_manager_running(display_).value_or(false); }, 20s)) {
    return "openbox did not start";
  }
  return {};
}

std::string Desktop::start_pipewire() {
  // mutter hands its screen casts to PipeWire; the session manager links the journey's
  // reader to them.
  if (!fs::exists("/usr/bin/pipewire") || !fs::exists("/usr/bin/wireplumber")) {
    return "PipeWire is not installed (pipewire, wireplumber)";
  }
  pipewire_ = ChildProcess::spawn({.argv = {"/usr/bin/pipewire"}, .env = environment(), .cwd = std::nullopt});
  if (!wait_for_file(runtime_dir(), "pipewire-0", "", 20s)) return "pipewire did not start";
  wireplumber_ = ChildProcess::spawn({.argv = {"/usr/bin/wireplumber"}, .env = environment(), .cwd = std::nullopt});
  return {};
}

std::string Desktop::start_mutter() {
  if (!fs::exists("/usr/bin/mutter")) return "mutter is not installed";
  const std::string name = "wayland-journey";
  // New windows in the middle of the screen, dialogs over their parent: the journeys know
  // where a window is that mutter tells no other client of. A window nearly as large as this
  // small screen keeps its size, as it would on a common one (mutter maximises it here).
  write_text(config_home() / "glib-2.0" / "settings" / "keyfile",
             "[org/gnome/mutter]\ncenter-new-windows=true\nauto-maximize=false\n");
  std::vector<std::string> env = environment();
  env.push_back("GSETTINGS_BACKEND=keyfile");
  window_manager_ = ChildProcess::spawn(
      {.argv = {"/usr/bin/mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=" + name,
                "--virtual-monitor",
                std::to_string(kScreenWidth * scale_) + "x" + std::to_string(kScreenHeight * scale_)},
       .env = std::move(env),
       .cwd = std::nullopt});
  if (!wait_for_file(runtime_dir(), name, "", 30s)) return "mutter did not open its Wayland socket";
  display_ = (runtime_dir() / name).string();
  for (const char* service : {"org.gnome.Mutter.RemoteDesktop", "org.gnome.Mutter.ScreenCast"}) {
    if (!poll_until([&] { return bus_name_owned(service); }, 20s)) {
      return std::string("mutter did not take ") + service;
    }
  }
  return {};
}

std::string Desktop::scale_mutter_monitor() {
  // mutter gives its virtual monitor a scale only through its display configuration: the
  // one monitor in its one mode, at the scale for this run.
  auto call = [&](std::vector<std::string> method) {
    std::vector<std::string> argv = {"/usr/bin/gdbus",
                                     "call",
                                     "--session",
                                     "--dest",
                                     "org.gnome.Mutter.DisplayConfig",
                                     "--object-path",
                                     "/org/gnome/Mutter/DisplayConfig",
                                     "--method"};
    argv.insert(argv.end(), method.begin(), method.end());
    return run(std::move(argv), 10s);
  };
  // "(uint32 SERIAL, [(('CONNECTOR', …), [('MODE', …"
  const auto state = call({"org.gnome.Mutter.DisplayConfig.GetCurrentState"});
  const auto serial_at = state.out.find("uint32 ");
  const auto connector_at = state.out.find("(('");
  const auto mode_at = connector_at == std::string::npos ? connector_at : state.out.find("[('", connector_at);
  if (state.status != 0 || serial_at == std::string::npos || mode_at == std::string::npos) {
    return "mutter's display configuration could not be read: " + state.out;
  }
  auto quoted = [&](std::size_t from) {
    const auto end = state.out.find('\'', from);
    return end == std::string::npos ? std::string() : state.out.substr(from, end - from);
  };
  const std::string serial = state.out.substr(serial_at + 7, state.out.find(',', serial_at) - serial_at - 7);
  // Method 1: for this run only, asking no one.
  const auto applied = call({"org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1",
                             "[(0, 0, " + std::to_string(scale_) + ".0, 0, true, [('" + quoted(connector_at + 3) +
                                 "', '" + quoted(mode_at + 3) + "', @a{sv} {})])]",
                             "@a{sv} {}"});
  if (applied.status != 0) return "mutter did not take the scale " + std::to_string(scale_);
  return {};
}

std::string Desktop::start_sway() {
  if (!fs::exists("/usr/bin/sway") || !fs::exists("/usr/bin/grim")) {
    return "sway or grim is not installed";
  }
  // sway will not run as root: as root, it runs as "nobody" in a folder of that user's.
  char pattern[] = "/tmp/tessaran-sway-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return "cannot make sway's folder";
  sway_dir_ = pattern;
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return "no user \"nobody\" to run sway as";
    if (chown(sway_dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "cannot hand sway's folder to nobody";
    prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  }
  // Windows float, as on a desktop that stacks them: the program chooses its size and a
  // drag on its title bar moves it. No server-side borders: the program draws its own.
  // Alt+F4 closes a window, as on most desktops.
  // The stock configuration keeps sway's tiling, borders and title bars. The bar, when
  // asked for, is started by the session itself (as its own user, which reads the program's
  // files); sway only lends it the bar's configuration.
  const fs::path config = sway_dir_ / "config";
  std::string text = "output HEADLESS-1 resolution " + std::to_string(kScreenWidth * scale_) + "x" +
                     std::to_string(kScreenHeight * scale_) + " scale " + std::to_string(scale_) +
                     " position 0 0\n"
                     "xwayland disable\n"
                     "bindsym Mod1+F4 kill\n"
                     "focus_on_window_activation focus\n";
  if (!sway_stock_) {
    text +=
        "default_border none\n"
        "default_floating_border none\n"
        "for_window [app_id=\".*\"] floating enable\n";
  }
  if (sway_bar_) {
    text +=
        "bar {\n  id journey\n  position top\n  swaybar_command /bin/true\n"
        "  tray_output *\n}\n";
  }
  write_text(config, text);
  fs::permissions(config, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/usr/bin/sway", "-c", config.string()});
  std::vector<std::string> env = environment();
  // sway takes a SWAYSOCK it finds for its own socket.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("HOME=") || e.starts_with("SWAYSOCK=");
  });
  env.insert(env.end(), {"XDG_RUNTIME_DIR=" + sway_dir_.string(), "HOME=" + sway_dir_.string(), "WLR_BACKENDS=headless",
                         "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"});
  window_manager_ =
      ChildProcess::spawn({.argv = std::move(argv), .env = std::move(env), .cwd = std::nullopt, .quiet_stderr = true});
  const auto socket = wait_for_file(sway_dir_, "wayland-", "", 30s);
  const auto ipc = wait_for_file(sway_dir_, "sway-ipc.", ".sock", 10s);
  if (!socket || !ipc) return "sway did not start (as the user nobody, in " + sway_dir_.string() + ")";
  display_ = socket->string();
  sway_socket_ = ipc->string();
  return {};
}

std::string Desktop::start_sway_bar() {
  if (!fs::exists("/usr/bin/swaybar")) return "swaybar is not installed";
  bar_ = ChildProcess::spawn({.argv = {"/usr/bin/swaybar", "-s", sway_socket_, "-b", "journey"},
                              .env = environment(),
                              .cwd = std::nullopt,
                              .quiet_stderr = true});
  // Its tray is the host the program's item registers with.
  if (!poll_until([&] { return bus_name_owned("org.kde.StatusNotifierWatcher"); }, 20s)) {
    return "swaybar's tray took no StatusNotifierWatcher name on the session bus";
  }
  return {};
}

std::string Desktop::start_secret_service() {
  // The login keyring, made and unlocked with this password on the daemon's standard input.
  const fs::path password = session_dir_ / "keyring-password";
  write_text(password, "journey");
  keyring_ = ChildProcess::spawn(
      {.argv = {"/bin/sh", "-c",
                "exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
                password.string()},
       .env = environment(),
       .cwd = std::nullopt});
  if (!poll_until([&] { return bus_name_owned("org.freedesktop.secrets"); }, 20s)) {
    return "gnome-keyring-daemon did not take the Secret Service name";
  }
  return {};
}

std::string Desktop::start_notifications() {
  // A click on a toast does what clicking a notification does on most desktops: its
  // default action, then it closes.
  write_text(config_home() / "dunst" / "dunstrc",
             "[global]\n    mouse_left_click = do_action, close_current\n    show_indicators = no\n");
  dunst_ = ChildProcess::spawn({.argv = {"/usr/bin/dunst"}, .env = environment(), .cwd = std::nullopt});
  if (!poll_until([&] { return bus_name_owned("org.freedesktop.Notifications"); }, 20s)) {
    return "dunst did not take the notification name";
  }
  return {};
}

Desktop::Output Desktop::run(std::vector<std::string> argv, std::chrono::milliseconds limit) const {
  ChildProcess child =
      ChildProcess::spawn({.argv = std::move(argv), .env = environment(), .cwd = std::nullopt, .capture_stdout = true});
  Output output;
  if (!child.running()) return output;
  // Tools of the session print little; reading to the end is bounded by their exit.
  output.out = child.read_all_stdout();
  if (auto status = child.wait_for_exit(limit)) output.status = *status;
  return output;
}

bool Desktop::bus_name_owned(const std::string& name) const {
  auto answer = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                    5s);
  return answer.status == 0 && answer.out.find("boolean true") != std::string::npos;
}

std::vector<Desktop::Notice> Desktop::notification_history() const {
  std::vector<Notice> notices;
  auto answer = run({"/usr/bin/dunstctl", "history"}, 5s);
  if (answer.status != 0) return notices;
  auto json = nlohmann::json::parse(answer.out, nullptr, false);
  if (!json.is_object() || !json.contains("data") || !json["data"].is_array() || json["data"].empty()) return notices;
  auto text = [](const nlohmann::json& entry, const char* key) {
    if (!entry.contains(key) || !entry[key].contains("data") || !entry[key]["data"].is_string()) return std::string();
    return entry[key]["data"].get<std::string>();
  };
  for (const auto& entry : json["data"][0]) {
    notices.push_back({text(entry, "appname"), text(entry, "summary"), text(entry, "body")});
  }
  return notices;
}

namespace {

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(std::stoi(name));
  }
  return pids;
}

// Gone, or a zombie that is not ours to reap (init reaps it).
bool process_ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

}  // namespace

bool Desktop::carries_mark(pid_t pid) const {
  const std::string needle = std::string(kMarkVariable) + "=" + mark_;
  const std::string environ = read_text("/proc/" + std::to_string(pid) + "/environ");
  std::size_t at = 0;
  while (at < environ.size()) {
    const std::size_t end = environ.find('\0', at);
    const std::string_view entry_text(environ.data() + at, (end == std::string::npos ? environ.size() : end) - at);
    if (entry_text == needle) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

std::vector<pid_t> Desktop::processes_running(const fs::path& executable) const {
  std::vector<pid_t> found;
  for (pid_t pid : all_processes()) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == executable && !process_ended(pid) && carries_mark(pid)) found.push_back(pid);
  }
  return found;
}

bool Desktop::end_process(pid_t pid, std::chrono::milliseconds limit) const {
  if (!carries_mark(pid)) return process_ended(pid);
  kill(pid, SIGTERM);
  if (poll_until([&] { return process_ended(pid); }, limit)) return true;
  kill(pid, SIGKILL);
  poll_until([&] { return process_ended(pid); }, 5s);
  return false;
}

void Desktop::sweep_marked_processes() const {
  std::vector<pid_t> marked;
  for (pid_t pid : all_processes()) {
    if (pid == getpid() || pid == xvfb_.pid()) continue;
    if (carries_mark(pid)) marked.push_back(pid);
  }
  for (pid_t pid : marked) kill(pid, SIGKILL);
  // They are not our children: init reaps them. Wait until they are gone or zombies.
  poll_until(
      [&] {
        for (pid_t pid : marked) {
          if (!process_ended(pid)) return false;
        }
        return true;
      },
      5s);
}

}  // namespace tessaran::journeys
