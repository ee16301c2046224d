#pragma once

// For tests: collects every record that passes the level filter while it lives,
// redacted and formatted exactly as the shell log file would get it.
//
//   tessaran::log::LogCapture capture;
//   run_the_code();
//   EXPECT_THAT(capture.messages(), Contains("sync: started"));

#include <memory>
#include <string>
#include <vector>

#include "base/log/shell_log_sink.h"

namespace tessaran::log {

using CapturedRecord = detail::CapturedRecord;

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> lines() const;
  std::vector<std::string> messages() const;
  void clear();

 private:
  std::shared_ptr<detail::CaptureSink> sink_;
};

}  // namespace tessaran::log
