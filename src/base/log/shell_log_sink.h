#pragma once

// The spdlog side of the shell log: our line format and the sinks that redact
// every record before it is formatted, so no file or capture can ever hold an
// unredacted line. Other modules use log.h; this header is for the log library
// itself and its tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "base/log/log.h"
#include "base/result.h"

namespace tessaran::log::detail {

spdlog::level::level_enum to_spdlog(Level level);
Level from_spdlog(spdlog::level::level_enum level);

// "[run=<id>] [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message" in UTC; the run
// prefix is left out while no run id is known. The record's logger name is its target.
class ShellLineFormatter final : public spdlog::formatter {
 public:
  explicit ShellLineFormatter(std::string run_id) : run_id_(std::move(run_id)) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  std::string run_id_;
};

// Redacts the record's message, formats it and hands the line (with its newline) on.
class RedactingSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  RedactingSink();
  void sink_it_(const spdlog::details::log_msg& msg) final;
  virtual void write_line(const spdlog::details::log_msg& redacted, std::string_view line) = 0;
};

// The current file and up to `kept_older` rotated ones, "tessaran-shell_<UTC time>.log".
// The folder is 0700, every file 0600; lines are written straight to the file
// so that a crash loses nothing already logged.
class RotatingFileSink final : public RedactingSink {
 public:
  static Result<std::shared_ptr<RotatingFileSink>> open(std::filesystem::path folder, std::uint64_t max_bytes,
                                                        std::size_t kept_older);
  ~RotatingFileSink() override;

  const std::filesystem::path& folder() const { return folder_; }

 protected:
  void write_line(const spdlog::details::log_msg& redacted, std::string_view line) override;
  void flush_() override;

 private:
  RotatingFileSink(std::filesystem::path folder, std::uint64_t max_bytes, std::size_t kept_older);
  Result<void> open_current();
  void rotate();
  void remove_oldest_rotated();

  std::filesystem::path folder_;
  std::uint64_t max_bytes_;
  std::size_t kept_older_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;  // as redacted
  std::string line;     // as the file would hold it, without the newline
};

class CaptureSink final : public RedactingSink {
 public:
  std::vector<CapturedRecord> records();
  void clear();

 protected:
  void write_line(const spdlog::details::log_msg& redacted, std::string_view line) override;
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
};

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Creates `folder` and its missing parents as 0700 and makes the folder itself
// 0700. Gives 0 or the errno of the step that failed.
int create_private_dirs(const std::filesystem::path& folder);
// Opens `file` for appending, created 0600, never through a symlink. Gives the
// descriptor, or minus the errno.
int open_log_file(const std::filesystem::path& file);

}  // namespace tessaran::log::detail
