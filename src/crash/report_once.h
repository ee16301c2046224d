#pragma once

// Conditions that may come back many times in a run are reported once per key;
// every later occurrence only leaves a "report" breadcrumb.
//
//   crash::report_once_per_run("server-error-page", ReportLevel::Warning,
//                            "tab reported the edge error page", {{"http.status", "503"}});

#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace tessaran::crash {

// Marks `key` (compared byte for byte) as reported; true when it already was.
bool report_key_seen_before(std::string_view key);

// The first call with a key records the shell operation (log line and report);
// later calls add the breadcrumb "deduped <key> at <level>: <message> [<fields>]".
void report_once_per_run(std::string_view key, ReportLevel level, std::string_view message,
                         const std::vector<LogField>& fields);

// Forgets every key. Tests only.
void reset_report_keys_for_test();

}  // namespace tessaran::crash
