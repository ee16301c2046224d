#pragma once

// The real program binary in a journey's desktop session, and what its windows show as
// the accessibility tree tells it (role, name, place on screen), read the way a screen
// reader reads it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "desktop.h"
#include "screen.h"

namespace tessaran::journeys {

struct Element {
  std::string role;  // "push button", "heading", "link", "page tab", …
  std::string name;
  std::string text;
  Box box;
  std::string window;               // the title of its window
  std::vector<std::string> states;  // "focused", "checked", "selected", …
  bool has_state(const std::string& state) const;
};

class Program {
 public:
  // Starts the program with `args`; `extra_env` adds to or replaces the session's variables.
  Program(const Desktop& desktop, std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});
  // The same from another executable: a copy of the program where a user unpacked it.
  Program(const Desktop& desktop, const std::filesystem::path& executable, std::vector<std::string> args,
          std::vector<std::string> extra_env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Sends it a signal while it runs (never to a process that took its number after it).
  bool signal(int number) const { return child_.signal(number); }
  // Whether it is still running (it may have ended by itself).
  bool running();
  std::optional<int> exit_code() const { return exit_code_; }
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
  // Ends it as the end of a desktop session does (SIGTERM); its exit code.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The program's own log: what this run wrote (earlier runs of the profile left the rest).
  std::string log() const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const;

  // What the program's windows show now, every element on screen.
  std::vector<Element> elements() const;
  // Polls until an element of that role whose name holds `name` is shown.
  std::optional<Element> wait_for(const std::string& role, const std::string& name,
                                  std::chrono::milliseconds limit) const;
  std::optional<Element> wait_for(const std::function<bool(const Element&)>& match,
                                  std::chrono::milliseconds limit) const;
  // A menu entry (an item, a submenu, a check item) whose name holds `name`.
  std::optional<Element> wait_for_menu_entry(const std::string& name, std::chrono::milliseconds limit) const;
  // Whether such an element stays away (polled until `limit`).
  bool gone(const std::string& role, const std::string& name, std::chrono::milliseconds limit) const;

  // Where a window puts the origin of the boxes its tree tells, from its title and its own
  // box as the tree tells it; the screen's when not set.
  using Origin = std::function<std::pair<int, int>(pid_t pid, const std::string& window, const Box& box)>;
  void set_origin(Origin origin) { origin_ = std::move(origin); }

  static std::filesystem::path log_path(const Desktop& desktop);
  static std::filesystem::path output_path(const Desktop& desktop);

 private:
  const Desktop& desktop_;
  testing::ChildProcess child_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::size_t log_start_ = 0;
  Origin origin_;
};

// The tab strip's tabs among the elements, left to right.
std::vector<Element> tabs_of(const std::vector<Element>& shown);
// Polls until the strip holds `count` tabs; the tabs then.
std::vector<Element> wait_for_tabs(const Program& program, std::size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));

// Text of the elements, one a line, for a failure's message.
std::string describe(const std::vector<Element>& elements);

}  // namespace tessaran::journeys
