#pragma once

#include <string>

namespace tessaran::testing {

// One Xvfb for the whole test program, started on first use with a 1280x800 screen and
// stopped at exit. Tests that need a display skip when none could be started.
class Xvfb {
 public:
  static Xvfb& instance();
  // A server of one's own, for a case that leaves state on its display (a session bus that
  // GIO autolaunched registers itself on the X server).
  Xvfb();
  bool ready() const { return !display_.empty(); }
  // ":N", the display to hand to child processes.
  const std::string& display() const { return display_; }
  // Whether the server still runs and what it printed, for a case that could not open it.
  std::string describe() const;
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

 private:
  int pid_ = -1;
  std::string display_;
  std::string log_;  // the server's own output
};

}  // namespace tessaran::testing
