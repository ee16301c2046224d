#pragma once

// For tests: collects every record that passes the level filter while it lives,
// redacted and formatted exactly as the shell log file would get it. A capture that
// reads debug lines names the level: release builds keep the program's lines from info up.
//
//   tessaran::log::LogCapture capture(tessaran::log::Level::Debug);
//   run_the_code();
//   EXPECT_THAT(capture.messages(), Contains("sync: started"));

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/shell_log_sink.h"

namespace tessaran::log {

using CapturedRecord = detail::CapturedRecord;

// For tests: keeps the program's own targets from `lowest` up (and no lower) in every sink while
// it lives, whatever the build type or TESSARAN_LOG_LEVEL says. A test that reads a debug line
// (from a capture or the log file) holds one: release builds keep the program's lines from info up.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(Level lowest);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int previous_;
};

class LogCapture {
 public:
  LogCapture();
  // With a ScopedLogLevel(lowest) while it lives.
  explicit LogCapture(Level lowest);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> messages() const;
  void clear();

 private:
  std::shared_ptr<detail::CaptureSink> sink_;
  std::optional<ScopedLogLevel> level_;
};

}  // namespace tessaran::log
