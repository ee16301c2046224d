#pragma once

// The base of every journey: a desktop session of its own and a fresh profile, and on
// failure everything that tells what happened kept under the build folder
// (journey-artifacts/<Suite.Case>/): the screenshots taken on the way and one of the end,
// what the program's windows showed, the program's log and output, and the world's log.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop.h"
#include "program.h"
#include "screen.h"

namespace tessaran::journeys {

class Journey : public ::testing::Test {
 protected:
  // Starts the session; a journey whose tools are missing skips (fails under CI).
  // Returns false when it did not start (the journey then returns at once).
  bool start_desktop(DesktopOptions options = {});
  void TearDown() override;

  Desktop& desktop() { return *desktop_; }
  Screen& screen() { return *screen_; }

  // A screenshot of the whole screen, kept with a failure.
  void snap(const std::string& label);
  // Whether the element is painted on screen (polled for a few seconds).
  bool drawn(const Element& element);
  // A click in the middle of an element, as a user aims, once it is painted.
  void press(const Element& element);
  // The program's main window, once it is shown and active (keys go to it).
  std::optional<Screen::Window> focus_main_window(const Program& program);
  // The window's inside once it stopped changing (a resize is asked for, then done).
  std::optional<Box> settled_geometry(Screen::Window window);
  // Pulls the window's bottom-right corner (two pixels in) up and left by 160x100, as a person
  // does, and answers the size it settles at; none, with a failure, when the window did not follow.
  std::optional<Box> resize_by_corner(Screen::Window window, const Box& before);
  // The top bar's Menu, then `top`, then `entry`, each pressed as a user does.
  void open_menu_entry(Program& program, const std::string& top, const std::string& entry);

  // Starts the program in this session; it runs until stopped, or until the journey ends.
  // With a failure, what the windows of the last one still running show is kept.
  Program& start_program(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {});
  // The same from another executable (a copy of the program).
  Program& start_program_from(const std::filesystem::path& executable, std::vector<std::string> args = {},
                              std::vector<std::string> extra_env = {});

  // Copies the world's log (and whatever else it keeps) into the folder; set by journeys
  // that run a world.
  std::function<void(const std::filesystem::path&)> keep_world;

 private:
  Program& keep(std::unique_ptr<Program> program);

  std::unique_ptr<Desktop> desktop_;
  std::unique_ptr<Screen> screen_;
  std::vector<std::unique_ptr<Program>> programs_;
  int shots_ = 0;
};

}  // namespace tessaran::journeys
