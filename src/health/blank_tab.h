#pragma once

// Blank-tab reports: the shell page found a product tab blank, brought it back and tells
// the native side with a shape and the probe's context as JSON. The context is read
// strictly (unknown or repeated keys, missing required keys and wrong types fail it as a
// whole), checked, and written again canonically; a few reports per run reach crash
// reporting, later ones leave breadcrumbs.
//
//   auto context = parse_blank_tab_context(text);             // Result<BlankTabReportContext>
//   std::string compact = blank_tab_context_json(*context);
//   report_blank_tab("no-answer", text);                        // what the command does

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strict_json.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::health {

// Absent (outer none), null (inner none) or a value: a field whose null is kept.
template <class T>
using Nullable = std::optional<std::optional<T>>;

struct BlankTabProbeRuntime {
  bool desktopToken = false;
  std::string engine;
  std::optional<std::string> desktopVersion;
  std::optional<std::string> entryAssetHash;
};

struct BlankTabModulePreloadDiagnostics {
  std::string appendProbe;
  std::uint64_t liveLinkCount = 0;
};

struct BlankTabResourceDiagnostics {
  std::uint64_t pendingStylesheetCount = 0;
  std::uint64_t unfinishedScriptCount = 0;
  std::uint64_t completedResourceCount = 0;
};

struct BlankTabProbeBootMarkers {
  bool dataLayer = false;
  bool posthog = false;
  bool vueApp = false;
  bool i18next = false;
};

struct BlankTabProbeTiming {
  std::uint64_t responseEnd = 0;
  std::uint64_t domInteractive = 0;
  std::uint64_t domContentLoaded = 0;
  std::uint64_t loadEventEnd = 0;
};

struct BlankTabViewportDiagnostics {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct BlankTabProbeDiagnostics {
  std::uint8_t schema = 0;
  std::string trigger;
  BlankTabProbeRuntime runtime;
  BlankTabModulePreloadDiagnostics modulePreload;
  BlankTabResourceDiagnostics resources;
  std::optional<BlankTabProbeBootMarkers> reached;
  std::optional<BlankTabProbeTiming> timing;
  std::optional<BlankTabViewportDiagnostics> viewport;
};

struct BlankTabErrorSummary {
  std::uint64_t resource = 0;
  std::uint64_t error = 0;
  std::uint64_t rejection = 0;
  std::uint64_t console = 0;
  bool chunkLoadLike = false;
  bool dynamicImportLike = false;
};

struct BlankTabHealthReport {
  std::uint64_t nonce = 0;
  std::string ready;
  std::uint64_t elements = 0;
  std::optional<std::uint64_t> nodes;
  std::optional<bool> painted;
  Nullable<std::uint64_t> fcp;
  std::optional<bool> mounted;
  std::optional<bool> booted;
  Nullable<std::uint64_t> appNodes;
  Nullable<bool> appRendered;
  Nullable<bool> loaded;
  std::optional<std::uint64_t> age;
  std::optional<std::string> visibility;
  std::optional<BlankTabErrorSummary> errorSummary;
  std::optional<BlankTabProbeDiagnostics> diagnostics;
};

struct BlankTabReportContext {
  std::string reason;
  std::uint64_t probe_nonce = 0;
  std::uint64_t probe_ordinal = 0;
  std::string route_kind;
  std::string residency;
  bool wake_confirmation = false;
  bool answered = false;
  std::string probe_outcome;
  bool product_ready_seen = false;
  bool load_in_flight = false;
  std::optional<std::uint64_t> ms_since_load_event;
  std::optional<std::uint64_t> ms_since_load_started;
  std::uint64_t strip_tab_count = 0;
  std::uint64_t resident_webview_count = 0;
  std::uint64_t page_loads_in_flight = 0;
  std::uint64_t resident_dynamic_limit = 0;
  bool preload_enabled = false;
  std::uint64_t retry_rung = 0;
  std::optional<BlankTabHealthReport> report;
};

// Readers positioned before a value; none for JSON null where the record may be absent.
strict_json::Expected<std::optional<BlankTabProbeDiagnostics>> read_blank_tab_probe_diagnostics(
    strict_json::Reader& reader);
strict_json::Expected<std::optional<BlankTabErrorSummary>> read_blank_tab_error_summary(strict_json::Reader& reader);
strict_json::Expected<std::optional<BlankTabHealthReport>> read_blank_tab_health_report(strict_json::Reader& reader);

// The whole text as one context (object or 19-value array form), or the first fault.
Result<BlankTabReportContext> parse_blank_tab_context(std::string_view text);
// Compact canonical JSON: declared order, no whitespace, nulls as the records keep them.
std::string blank_tab_context_json(const BlankTabReportContext& context);

// ---- the command

inline constexpr std::size_t kBlankTabDiagnosticsLimit = 4096;
inline constexpr std::string_view kInvalidBlankTabDiagnostics = R"({"diagnostics":"invalid"})";

// One of the seven known shapes, else "unclassified".
std::string_view normalize_blank_tab_shape(std::string_view shape);
// Rules 1 to 9 of an accepted context.
bool blank_tab_context_acceptable(const BlankTabReportContext& context);
// The context read and checked: the record when valid.
std::optional<BlankTabReportContext> read_acceptable_blank_tab_context(std::string_view diagnostics);

// The command's work: count, then forward (log line and event) or breadcrumb.
void report_blank_tab(std::string_view shape, std::string_view diagnostics);
// Adds `report_blank_tab` (main thread) to the table.
Result<void> add_health_commands(framework::CommandTable& table);

// Tests only: both forwarding counters back to 0.
void reset_blank_tab_counters_for_test();

}  // namespace tessaran::health
