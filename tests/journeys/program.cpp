/*
 * Starts the program under test in a desktop session, follows its exit and its log, and turns
 * accessibility snapshots of its windows into Element lists in screen coordinates. The constructor
 * notes the length of the log before it spawns the child, so that log() can return this run's part
 * alone. The waiting methods are polls over elements(), which runs the snapshot script afresh at
 * every poll. running(), wait_for_exit() and stop() share exit_code_, which answers for the
 * program once child_ no longer runs.
 */
#include "program.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Element::has_state(const std::string& state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

fs::path Program::log_path(const Desktop& desktop) {
  return desktop.state_home() / TESSARAN_APP_IDENTIFIER / "logs" / "tessaran-shell.log";
}

fs::path Program::output_path(const Desktop& desktop) { return desktop.home().parent_path() / "program-output.log"; }

Program::Program(const Desktop& desktop, std::vector<std::string> args, std::vector<std::string> extra_env)
    : Program(desktop, TESSARAN_DESKTOP_PROGRAM, std::move(args), std::move(extra_env)) {}

Program::Program(const Desktop& desktop, const fs::path& executable, std::vector<std::string> args,
                 std::vector<std::string> extra_env)
    : desktop_(desktop) {
  // Measured before the spawn: later, the program's first lines could be counted as old and log()
  // would leave them out.
  log_start_ = read_text(log_path(desktop)).size();
  std::vector<std::string> env = desktop.environment();
  for (auto& entry : extra_env) {
    // The "=" stays part of the name, so that "LANG=de" replaces "LANG=en" but leaves
    // "LANGUAGE=en" in place.
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(std::move(entry));
  }
  // The shell command expands this variable, so the path needs no quoting in the command's text.
  // Because of exec the program takes over the shell's process, and pid_ and the signals are the
  // program's own.
  env.push_back("TESSARAN_JOURNEY_OUTPUT=" + output_path(desktop).string());
  // Its standard output and error go to a file beside the profile, kept with a failure.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>\"$TESSARAN_JOURNEY_OUTPUT\" 2>&1",
                                   executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = testing::ChildProcess::spawn({.argv = std::move(argv), .env = std::move(env), .cwd = std::nullopt});
  pid_ = child_.pid();
}

Program::~Program() {
  if (child_.running()) stop(10s);
}

bool Program::running() {
  if (!child_.running()) return false;
  // A limit of zero asks without waiting. The code is stored because wait_for_exit() and stop()
  // answer from exit_code_ once child_ has ended.
  if (auto code = child_.wait_for_exit(0ms)) {
    exit_code_ = code;
    return false;
  }
  return true;
}

std::optional<int> Program::wait_for_exit(std::chrono::milliseconds limit) {
  if (!child_.running()) return exit_code_;
  exit_code_ = child_.wait_for_exit(limit);
  return exit_code_;
}

// After the signal, an empty answer means that the program outlasted the limit. exit_code_ is
// empty then too, so a forced end does not look like an exit with 0.
std::optional<int> Program::stop(std::chrono::milliseconds limit) {
  if (!child_.running()) return exit_code_;
  child_.signal(SIGTERM);
  auto code = wait_for_exit(limit);
  if (!code) child_ = testing::ChildProcess();  // killed and reaped
  return code;
}

std::string Program::log() const {
  std::string text = read_text(log_path(desktop_));
  // A log shorter than at the start was begun anew, so all of it belongs to this run. With
  // log_start_ at 5000, a log of 6200 bytes gives its last 1200, and one of 1200 bytes is given
  // whole.
  return text.size() >= log_start_ ? text.substr(log_start_) : text;
}

bool Program::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  return poll_until([&] { return log().find(text) != std::string::npos; }, limit);
}

std::vector<Element> Program::elements() const {
  std::vector<Element> out;
  if (pid_ <= 0) return out;
  auto answer = desktop_.run(
      {"/usr/bin/python3", std::string(TESSARAN_SOURCE_DIR) + "/tests/journeys/a11y_snapshot.py", std::to_string(pid_)},
      30s);
  std::istringstream lines(answer.out);
  std::string line;
  std::vector<Element> all;
  std::map<std::string, Box> windows;  // each window's own box, by its title
  while (std::getline(lines, line)) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is no
    // object and is skipped.
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) continue;
    Element element;
    element.role = json.value("role", "");
    element.name = json.value("name", "");
    element.text = json.value("text", "");
    element.box = {json.value("x", 0), json.value("y", 0), json.value("w", 0), json.value("h", 0)};
    element.window = json.value("window", "");
    // emplace keeps the first box under a title; a second window of the same title does not
    // replace it.
    if (json.value("top", false)) windows.emplace(element.window, element.box);
    if (json.contains("states") && json["states"].is_array()) {
      for (const auto& state : json["states"]) element.states.push_back(state.get<std::string>());
    }
    all.push_back(std::move(element));
  }
  // A second pass, because the boxes of the windows must be known before elements are moved by
  // them. origin_ is asked once for each title in a snapshot and its answer reused.
  std::map<std::string, std::pair<int, int>> origins;
  for (auto& element : all) {
    if (origin_) {
      auto origin = origins.find(element.window);
      if (origin == origins.end()) {
        origin = origins.emplace(element.window, origin_(pid_, element.window, windows[element.window])).first;
      }
      element.box.x += origin->second.first;
      element.box.y += origin->second.second;
    }
    // Tabs in the background are parked far off screen: a user does not see them.
    if (element.box.x >= kScreenWidth || element.box.y >= kScreenHeight || element.box.x + element.box.width <= 0 ||
        element.box.y + element.box.height <= 0) {
      // An element partly over the edge stays: x -10 with width 30 ends at 20, on the screen.
      continue;
    }
    out.push_back(std::move(element));
  }
  return out;
}

// Gives the first match in the snapshot's order, or nothing when the limit passes. poll_until
// tells only whether it succeeded, so the element leaves the lambda through `found`.
std::optional<Element> Program::wait_for(const std::function<bool(const Element&)>& match,
                                         std::chrono::milliseconds limit) const {
  std::optional<Element> found;
  poll_until(
      [&] {
        for (auto& element : elements()) {
          if (match(element)) {
            found = std::move(element);
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<Element> Program::wait_for(const std::string& role, const std::string& name,
                                         std::chrono::milliseconds limit) const {
  return wait_for([&](const Element& e) { return e.role == role && e.name.find(name) != std::string::npos; }, limit);
}

std::optional<Element> Program::wait_for_menu_entry(const std::string& name, std::chrono::milliseconds limit) const {
  return wait_for(
      [&](const Element& e) {
        return (e.role == "menu item" || e.role == "menu" || e.role == "check menu item") &&
               e.name.find(name) != std::string::npos;
      },
      limit);
}

// True at the first snapshot without a match. none_of holds for an empty list, so a program that
// shows nothing counts as gone as well.
bool Program::gone(const std::string& role, const std::string& name, std::chrono::milliseconds limit) const {
  return poll_until(
      [&] {
        auto all = elements();
        return std::none_of(all.begin(), all.end(),
                            [&](const Element& e) { return e.role == role && e.name.find(name) != std::string::npos; });
      },
      limit);
}

std::vector<Element> tabs_of(const std::vector<Element>& shown) {
  std::vector<Element> tabs;
  std::copy_if(shown.begin(), shown.end(), std::back_inserter(tabs),
               [](const Element& e) { return e.role == "page tab"; });
  std::sort(tabs.begin(), tabs.end(), [](const Element& a, const Element& b) { return a.box.x < b.box.x; });
  return tabs;
}

std::vector<Element> wait_for_tabs(const Program& program, std::size_t count, std::chrono::milliseconds limit) {
  std::vector<Element> tabs;
  // The condition also assigns `tabs`, so after a timeout the caller gets the last tabs seen and
  // has to compare their number itself.
  poll_until([&] { return (tabs = tabs_of(program.elements())).size() == count; }, limit);
  return tabs;
}

std::string describe(const std::vector<Element>& elements) {
  std::ostringstream out;
  for (const auto& e : elements) {
    out << e.role << " \"" << e.name << "\"";
    if (!e.text.empty()) out << " text=\"" << e.text << "\"";
    out << " at " << e.box.x << "," << e.box.y << " " << e.box.width << "x" << e.box.height;
    for (const auto& s : e.states) out << " " << s;
    out << "\n";
  }
  return out.str();
}

}  // namespace tessaran::journeys
