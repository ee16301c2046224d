// The `report_blank_tab` command: a known shape, a fully checked context written again,
// and at most three valid and one invalid report per run forwarded to crash reporting.

#include <array>
#include <atomic>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "feedback/feedback.h"
#include "health/blank_tab.h"

namespace tessaran::health {
namespace {

// These views point at string literals, so a shape taken from this table stays valid for the whole
// run.
constexpr std::array<std::string_view, 7> kKnownShapes{"blocking-resource-stalled",
                                                       "interactive-load-stalled",
                                                       "load-event-stalled",
                                                       "boot-failed-before-mount",
                                                       "mounted-without-view",
                                                       "no-answer",
                                                       "unclassified"};
// The limits are compared with the count before the current report. With 3, the valid reports that
// see 0, 1 and 2 are forwarded, and the fourth sees 3 and becomes a breadcrumb.
constexpr std::uint64_t kValidForwardLimit = 3;
constexpr std::uint64_t kInvalidForwardLimit = 1;
constexpr std::size_t kReasonMax = 64;
constexpr std::size_t kRouteKindMax = 40;

// One count for the whole process, created on first use. It keeps growing past the limit, which
// lets the breadcrumb say how many reports came before.
std::atomic<std::uint64_t>& valid_reports() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
std::atomic<std::uint64_t>& invalid_reports() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// The outcome word and the answered flag must tell the same story: "answered" needs true, the five
// failure words need false. An unknown word fails with either flag.
bool outcome_agrees(std::string_view outcome, bool answered) {
  if (outcome == "answered") return answered;
  if (one_of(outcome, {"unavailable", "eval-failed", "answer-timeout", "unreadable-url", "disallowed-url"})) {
    return !answered;
  }
  return false;
}

// Folds numbered retries into one tag value: "health-retry-2" becomes "health-retry", while
// "health-retry" and "health-retryx" come back unchanged. The size test comes first so that the
// index behind the prefix is in range. The result may point into the argument, so copy it before
// the argument goes away.
std::string_view trigger_tag(std::string_view reason) {
  constexpr std::string_view kHealthRetry = "health-retry";
  if (reason.size() > kHealthRetry.size() && reason.starts_with(kHealthRetry) && reason[kHealthRetry.size()] == '-') {
    return kHealthRetry;
  }
  return reason;
}

std::string_view yes_no(bool value) { return value ? "true" : "false"; }

// Builds the event without sending it. A null context still gives an event, marked "invalid" and
// without the context tags. The last three tags need both an answer from the page and diagnostics
// inside it.
report::ReportEvent blank_tab_event(std::string_view shape, const std::optional<BlankTabReportContext>& context,
                                    const std::string& diagnostics) {
  report::ReportEvent event;
  event.level = ReportLevel::Warning;
  event.message = fmt::format("Blank tab recovered [{}]", shape);
  event.tags["blank_tab.shape"] = std::string(shape);
  event.tags["blank_tab.diagnostics"] = context ? "valid" : "invalid";
  if (context) {
    event.tags["blank_tab.trigger"] = std::string(trigger_tag(context->reason));
    event.tags["blank_tab.route_kind"] = context->route_kind;
    event.tags["blank_tab.residency"] = context->residency;
    event.tags["blank_tab.wake_confirmation"] = std::string(yes_no(context->wake_confirmation));
    event.tags["blank_tab.probe_outcome"] = context->probe_outcome;
    event.tags["blank_tab.preload_enabled"] = std::string(yes_no(context->preload_enabled));
    if (context->report && context->report->diagnostics) {
      const auto& d = *context->report->diagnostics;
      event.tags["blank_tab.desktop_ua"] = std::string(yes_no(d.runtime.desktopToken));
      event.tags["blank_tab.engine"] = d.runtime.engine;
      event.tags["blank_tab.modulepreload_guard"] = d.modulePreload.appendProbe;
    }
  }
  // Grouping depends on the shape alone, so a different trigger or route does not split the group.
  event.fingerprint = {"blank-tab", std::string(shape)};
  event.extras["diagnostics"] = diagnostics;  // a JSON string, not a nested object
  return event;
}

}  // namespace

// Returns the table's own view or a literal, never the argument, so the result may outlive the
// caller's text. Matching is exact, including case.
std::string_view normalize_blank_tab_shape(std::string_view shape) {
  for (std::string_view known : kKnownShapes) {
    if (known == shape) return known;
  }
  return "unclassified";
}

// Checks from the outside in: the context, then its report, then the report's diagnostics. A
// missing inner layer ends the check with success, but a layer that is present must pass
// completely.
bool blank_tab_context_acceptable(const BlankTabReportContext& c) {
  if (!feedback::is_required_token(c.reason, kReasonMax)) return false;
  if (!feedback::is_required_token(c.route_kind, kRouteKindMax)) return false;
  if (!outcome_agrees(c.probe_outcome, c.answered)) return false;
  if (!one_of(c.residency, {"buffer", "active", "hot-background", "cold-background"})) return false;
  // A report must be there exactly when the outcome is "answered". Together with the check of the
  // flag above, this keeps flag, outcome and report consistent.
  if (c.report.has_value() != (c.probe_outcome == "answered")) return false;
  if (!c.report) return true;
  const BlankTabHealthReport& r = *c.report;
  // The nonce ties the answer to the probe that asked for it, so an answer to another probe is
  // refused.
  if (r.nonce != c.probe_nonce) return false;
  if (!one_of(r.ready, {"loading", "interactive", "complete"})) return false;
  if (feedback::is_unknown_visibility(r.visibility)) return false;
  if (!r.diagnostics) return true;
  const BlankTabProbeDiagnostics& d = *r.diagnostics;
  return d.schema == 2 && one_of(d.trigger, {"unpainted", "mounted-empty", "aged-load-stall"}) &&
         one_of(d.runtime.engine, {"chromium", "webkit", "other"}) &&
         one_of(d.modulePreload.appendProbe, {"passed", "blocked", "unavailable"}) &&
         feedback::is_bounded_dotted_token(d.runtime.desktopVersion) &&
         feedback::is_bounded_token(d.runtime.entryAssetHash);
}

// Size is tested before parsing, so oversized text never reaches the parser. Too long, unreadable
// and unacceptable all give the same empty result.
std::optional<BlankTabReportContext> read_acceptable_blank_tab_context(std::string_view diagnostics) {
  if (diagnostics.size() > kBlankTabDiagnosticsLimit) return std::nullopt;
  auto context = parse_blank_tab_context(diagnostics);
  // The reader's message names page text: it goes nowhere.
  if (!context || !blank_tab_context_acceptable(*context)) return std::nullopt;
  return std::move(*context);
}

void report_blank_tab(std::string_view shape_text, std::string_view diagnostics_text) {
  const std::string_view shape = normalize_blank_tab_shape(shape_text);
  const std::optional<BlankTabReportContext> context = read_acceptable_blank_tab_context(diagnostics_text);
  // Accepted input is written again from its parsed fields and refused input is replaced by a
  // constant, so the caller's raw text goes neither to the log nor into the event.
  const std::string diagnostics = context ? blank_tab_context_json(*context) : std::string(kInvalidBlankTabDiagnostics);

  // The atomic add gives concurrent callers different numbers, so they cannot share the last free
  // place. Separate counts keep invalid reports from using up the places of valid ones.
  const std::uint64_t previous = (context ? valid_reports() : invalid_reports()).fetch_add(1);
  const std::uint64_t limit = context ? kValidForwardLimit : kInvalidForwardLimit;
  if (previous >= limit) {
    add_redacted_breadcrumb("blank-tab",
                            fmt::format("{} not forwarded after {} reports: {}", shape, previous, diagnostics));
    return;
  }
  log::warn(log::kRootTarget, "blank tab [{}] {}", shape, diagnostics);
  // A thrown exception and an error returned by the capture end in the same handler, so neither
  // reaches the command's caller. The count is not given back: a dropped report has still used its
  // place.
  try {
    // A hub of its own: the process scope is copied, never changed.
    const std::unique_ptr<report::Hub> hub = report::process_hub().fork();
    auto captured = report::capture_with(hub->snapshot(), blank_tab_event(shape, context, diagnostics));
    if (!captured) throw std::runtime_error(captured.error());
  } catch (...) {
    log::error(log::kRootTarget, "sentry capture panicked ({}); the report was dropped", "blank tab");
  }
}

// A missing or unreadable argument rejects the call before anything is counted. After that the
// call resolves with null whether the report was forwarded, held back or dropped.
Result<void> add_health_commands(framework::CommandTable& table) {
  return table.add("report_blank_tab", framework::RunOn::Main, [](framework::Invoke& call) {
    auto shape = call.arg<std::string>("shape");
    if (!shape) return call.reject(shape.error());
    auto diagnostics = call.arg<std::string>("diagnostics");
    if (!diagnostics) return call.reject(diagnostics.error());
    report_blank_tab(*shape, *diagnostics);
    call.resolve(nullptr);
  });
}

void reset_blank_tab_counters_for_test() {
  valid_reports().store(0);
  invalid_reports().store(0);
}

}  // namespace tessaran::health
