#include "crash/report_once.h"

#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "crash/sentry_envelope.h"

namespace tessaran::crash {
namespace {

struct ReportKeys {
  std::mutex mutex;
  std::unordered_set<std::string> keys;  // guarded by mutex
};

ReportKeys& report_keys() {
  static ReportKeys keys;
  return keys;
}

}  // namespace

bool report_key_seen_before(std::string_view key) {
  ReportKeys& keys = report_keys();
  try {
    std::lock_guard lock(keys.mutex);
    return !keys.keys.emplace(key).second;
  } catch (...) {
    // Never suppress a report because the set could not be consulted.
    return false;
  }
}

void report_once_per_run(std::string_view key, ReportLevel level, std::string_view message,
                         const std::vector<LogField>& fields) {
  if (!report_key_seen_before(key)) {
    record_shell_operation(level, key, message, fields);
    return;
  }
  try {
    add_redacted_breadcrumb("report", fmt::format("deduped {} at {}: {} [{}]", key, report_level_name(level), message,
                                                  format_log_fields(fields)));
  } catch (...) {
    // Only an allocation failure gets here; a lost breadcrumb is not worth a crash.
  }
}

void reset_report_keys_for_test() {
  ReportKeys& keys = report_keys();
  std::lock_guard lock(keys.mutex);
  keys.keys.clear();
}

}  // namespace tessaran::crash
