#include "base/log/log.h"

#include <cstdio>

namespace tessaran {
namespace log {

bool enabled(Level level, std::string_view target) {
  const bool ours = target == kRootTarget ||
                    (target.size() > kRootTarget.size() && target.substr(0, kRootTarget.size()) == kRootTarget &&
                     target.substr(kRootTarget.size(), 2) == "::");
  return level >= (ours ? Level::Debug : Level::Warn);
}

void write(Level level, std::string_view target, std::string_view message) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  const std::string line = redact_for_log(message);
  std::fprintf(stderr, "[%s][%.*s] %s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), line.c_str());
}

}  // namespace log

void log_at_level(ReportLevel level, std::string_view message) {
  switch (level) {
    case ReportLevel::Error: log::error(log::kRootTarget, "{}", message); break;
    case ReportLevel::Warning: log::warn(log::kRootTarget, "{}", message); break;
    default: log::info(log::kRootTarget, "{}", message); break;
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
  (void)operation;
  const std::string joined = format_log_fields(fields);
  log_at_level(level, joined.empty() ? std::string(message) : fmt::format("{} [{}]", message, joined));
}

std::string redact_credentials(std::string_view text) { return std::string(text); }
std::string redact_for_log(std::string_view text) { return std::string(text); }

void add_redacted_breadcrumb(std::string_view category, std::string message) {
  (void)category;
  (void)message;
}

}  // namespace tessaran
