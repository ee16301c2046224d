#include "base/log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log/log_capture.h"
#include "base/log/report_scope.h"
#include "base/log/shell_log_sink.h"

namespace tessaran {
namespace log {
namespace {

struct LogState {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::string run_id;
};

// Never destroyed: threads and static destructors may still log at exit.
LogState& state() {
  static auto* s = new LogState();
  return *s;
}

// The level a ScopedLogLevel asked for (-1: none), which then holds for the program's targets.
constinit std::atomic<int> captured_level{-1};

}  // namespace

Level program_log_level(bool release_build, const char* setting) {
  if (setting != nullptr) {
    const std::string_view name(setting);
    for (auto [text, level] :
         {std::pair{"trace", Level::Trace}, std::pair{"debug", Level::Debug}, std::pair{"info", Level::Info},
          std::pair{"warn", Level::Warn}, std::pair{"error", Level::Error}}) {
      if (name == text) return level;
    }
  }
  return release_build ? Level::Info : Level::Debug;
}

bool enabled(Level level, std::string_view target) {
#ifdef NDEBUG
  constexpr bool kReleaseBuild = true;
#else
  constexpr bool kReleaseBuild = false;
#endif
  // Read once: the environment is the run's, and this is on every log call's path.
  static const Level ours = program_log_level(kReleaseBuild, std::getenv("TESSARAN_LOG_LEVEL"));
  const bool own = target.substr(0, kRootTarget.size()) == kRootTarget;
  if (!own) return level >= Level::Warn;
  const int asked = captured_level.load(std::memory_order_relaxed);
  return level >= (asked >= 0 ? static_cast<Level>(asked) : ours);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  LogState& s = state();
  std::shared_lock lock(s.mutex);
  if (s.sinks.empty()) return;
  const spdlog::details::log_msg msg(clock().now_system(), spdlog::source_loc{},
                                     spdlog::string_view_t(target.data(), target.size()), detail::to_spdlog(level),
                                     spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : s.sinks) {
    try {
      sink->log(msg);
    } catch (...) {
      // Logging never fails its caller; a line that cannot be written is lost.
    }
  }
}

void set_run_id(std::string_view run_id) {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  s.run_id = std::string(run_id);
  for (const auto& sink : s.sinks) sink->set_formatter(std::make_unique<detail::ShellLineFormatter>(s.run_id));
}

Result<void> init_shell_log(const std::optional<std::filesystem::path>& folder, std::string_view run_id) {
  close_shell_log();
  set_run_id(run_id);
  if (!folder) return {};
  auto sink = detail::RotatingFileSink::open(*folder, kShellLogMaxBytes, kShellLogKeptOlderFiles);
  if (!sink) return fail(sink.error());
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  (*sink)->set_formatter(std::make_unique<detail::ShellLineFormatter>(s.run_id));
  s.file_sink = *sink;
  s.sinks.push_back(s.file_sink);
  return {};
}

void close_shell_log() {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  if (!s.file_sink) return;
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), s.file_sink), s.sinks.end());
  s.file_sink.reset();
}

namespace detail {

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  sink->set_formatter(std::make_unique<ShellLineFormatter>(s.run_id));
  s.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  LogState& s = state();
  std::unique_lock lock(s.mutex);
  s.sinks.erase(std::remove(s.sinks.begin(), s.sinks.end(), sink), s.sinks.end());
}

}  // namespace detail

LogCapture::LogCapture() : sink_(std::make_shared<detail::CaptureSink>()) { detail::add_sink(sink_); }

ScopedLogLevel::ScopedLogLevel(Level lowest) : previous_(captured_level.exchange(static_cast<int>(lowest))) {}

ScopedLogLevel::~ScopedLogLevel() { captured_level.store(previous_); }

LogCapture::LogCapture(Level lowest) : LogCapture() { level_.emplace(lowest); }

LogCapture::~LogCapture() {
  detail::remove_sink(sink_);
  level_.reset();
}

std::vector<CapturedRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& record : sink_->records()) out.push_back(std::move(record.line));
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& record : sink_->records()) out.push_back(std::move(record.message));
  return out;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace log

void log_at_level(ReportLevel level, std::string_view message) {
  switch (level) {
    case ReportLevel::Error:
      log::write(log::Level::Error, log::kRootTarget, message);
      break;
    case ReportLevel::Warning:
      log::write(log::Level::Warn, log::kRootTarget, message);
      break;
    default:
      log::write(log::Level::Info, log::kRootTarget, message);
      break;
  }
}

std::string format_log_fields(const std::vector<LogField>& fields) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out += ' ';
    out += field.key;
    out += '=';
    out += field.value;
  }
  return out;
}

void record_shell_operation(ReportLevel level, std::string_view operation, std::string_view message,
                            const std::vector<LogField>& fields) {
  log_at_level(level, fmt::format("{} [{}]", message, format_log_fields(fields)));

  // The report works on a private copy, so its tag, fingerprint and extras never
  // reach the process-wide scope or another thread's report.
  Result<void> sent;
  try {
    report::HubSnapshot copy = report::process_hub().snapshot();
    if (!copy.client) return;
    copy.scope.tags["shell.operation"] = std::string(operation);
    copy.scope.fingerprint = {"native", std::string(operation), std::string(message)};
    for (const auto& field : fields) copy.scope.extras[field.key] = field.value;
    report::ReportEvent event;
    event.level = level;
    event.message = std::string(message);
    event.timestamp = clock().now_system();
    sent = report::capture_with(copy, std::move(event));
  } catch (const std::exception& e) {
    sent = fail(e.what());
  } catch (...) {
    sent = fail("unknown exception");
  }
  if (!sent) log::error(log::kRootTarget, "sentry capture panicked ({}); the report was dropped", operation);
}

void add_redacted_breadcrumb(std::string_view category, std::string message) {
  report::Breadcrumb breadcrumb;
  breadcrumb.category = std::string(category);
  breadcrumb.message = redact_for_log(message);
  breadcrumb.timestamp = clock().now_system();
  try {
    report::process_hub().add_breadcrumb(std::move(breadcrumb));
  } catch (...) {
    // Only an allocation failure gets here; a lost breadcrumb is not worth a crash.
  }
}

}  // namespace tessaran
