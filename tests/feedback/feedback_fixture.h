#pragma once

// Shared pieces of the feedback tests: a crash client bound to the stand-in's
// crash-report host, queued files with chosen times, and a clock whose sleeps are
// recorded and can be held.

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log/report_scope.h"
#include "crash/crash_reporting.h"
#include "crash/report_once.h"
#include "product_server.h"
#include "wait_until.h"

namespace tessaran::feedback::testing_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the file's last-write time.
inline void set_mtime(const std::filesystem::path& path, Clock::SystemTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

using tessaran::testing::wait_until;

// The process hub's client posts to the stand-in's crash-report host.
struct BoundCrashClient {
  explicit BoundCrashClient(const testing::ProductServer& server) {
    crash::reset_report_keys_for_test();
    report::process_hub().configure_scope([](report::Scope& scope) { scope = report::Scope{}; });
    crash::CrashOptions options =
        crash::default_crash_options([](const char*) -> std::optional<std::string> { return std::nullopt; });
    options.dsn = server.sentry_dsn();
    options.debug_images = false;
    auto started = crash::start_crash_reporting_with(std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (started) guard.emplace(std::move(*started));
  }
  std::optional<crash::CrashGuard> guard;
};

// Sleeps return at once and are recorded; while held, a sleep waits for release.
class RecordingClock final : public Clock {
 public:
  RecordingClock() { set_clock_for_test(this); }
  ~RecordingClock() override {
    release();
    set_clock_for_test(nullptr);
  }
  SystemTime now_system() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SteadyTime now_steady() const override { return SteadyTime{}; }
  void sleep_for(std::chrono::nanoseconds duration) const override {
    std::unique_lock lock(mutex_);
    const std::size_t index = sleeps_.size();
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || index < hold_from_; });
    now_ += std::chrono::duration_cast<SystemTime::duration>(duration);
  }
  // Sleeps from the `from`-th on (counted from 0) wait until release().
  void hold(std::size_t from = 0) {
    std::lock_guard lock(mutex_);
    held_ = true;
    hold_from_ = from;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` sleeps have begun; false when they did not within 20 s.
  [[nodiscard]] bool wait_for_sleeps(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_.size() >= count; });
  }
  std::vector<long long> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<long long> sleeps_;
  mutable SystemTime now_{std::chrono::seconds(1'700'000'000)};
  bool held_ = false;
  std::size_t hold_from_ = 0;
};

}  // namespace tessaran::feedback::testing_support
