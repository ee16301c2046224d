#pragma once

// The crash-report event as the Sentry envelope protocol carries it, its JSON,
// and the envelope that frames it: a header line, an item header line and the
// event on one line.
//
//   crash::CrashEvent event = crash::crash_event_from_report(report_event);
//   std::string bytes = crash::frame_envelope(event, dsn_text, unix_now_millis());

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log/report_scope.h"

namespace tessaran::crash {

struct StackFrame {
  std::uint64_t instruction_addr = 0;
};

struct CrashException {
  std::string type;                  // "panic", "SIGSEGV", ...
  std::optional<std::string> value;  // the message
  std::string mechanism = "generic";
  bool handled = false;
  std::vector<StackFrame> frames;  // innermost first, as captured
};

struct DebugImage {
  std::string type = "elf";
  std::optional<std::string> code_file;   // module name (path of the loaded file)
  std::optional<std::string> debug_file;  // debug-file path
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
  std::optional<std::string> debug_id;  // from the ELF build id
  std::optional<std::string> code_id;   // the build id in hex
};

struct ThreadInfo {
  std::string name;
  bool crashed = false;            // the thread the event is about
  std::vector<StackFrame> frames;  // innermost first; filled when no exception carries a stack
};

// Everything an event can hold. Maps keep keys sorted, so the JSON is stable.
struct CrashEvent {
  std::string event_id;  // 32 lower-case hex digits
  Clock::SystemTime timestamp{};
  ReportLevel level = ReportLevel::Error;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> dist;
  std::optional<std::string> server_name;
  std::optional<std::string> message;
  std::map<std::string, std::string> tags;
  std::map<std::string, nlohmann::json> extra;
  std::map<std::string, nlohmann::json> contexts;
  std::vector<std::string> fingerprint;
  std::vector<report::Breadcrumb> breadcrumbs;
  std::vector<CrashException> exceptions;
  std::vector<ThreadInfo> threads;
  std::optional<report::User> user;
  std::optional<nlohmann::json> request;
  std::vector<DebugImage> debug_images;
  std::vector<report::Attachment> attachments;  // items after the event, never in its JSON
  bool verbatim_message = false;                // the user's own words: not redacted
};

// A fresh event id: 32 lower-case hex digits of a random UUID.
std::string new_event_id();

// The level's name in reports: "debug", "info", "warning", "error", "fatal".
std::string_view report_level_name(ReportLevel level);

// The hub's event (scope already applied) as a crash event with a new id.
CrashEvent crash_event_from_report(const report::ReportEvent& event);

nlohmann::ordered_json breadcrumb_to_json(const report::Breadcrumb& breadcrumb);
nlohmann::ordered_json crash_event_to_json(const CrashEvent& event);

// "2024-05-01T12:00:00.123Z".
std::string rfc3339_utc(Clock::SystemTime time);

// The envelope: {"event_id","dsn","sent_at"} then {"type":"event","length":N}
// then the event JSON, each on its own line; then each attachment as an item
// header line, its bytes and a line feed.
std::string frame_envelope(const CrashEvent& event, std::string_view dsn, Clock::SystemTime sent_at);
// The same for an envelope kept on disk and sent later: the header's event_id in
// the hyphenated 8-4-4-4-12 form and no "sent_at" (the service would shift the
// event's times by the delay).
std::string frame_stored_envelope(const CrashEvent& event, std::string_view dsn);
// "0123…" (32 digits) as "01234567-89ab-…" (36 characters); other text unchanged.
std::string hyphenated_event_id(std::string_view event_id);

// The calling thread's stack, innermost frame first, without the frames of
// this function. At most `max_frames`.
std::vector<StackFrame> capture_stack(std::size_t skip = 0, std::size_t max_frames = 128);

// The loaded modules (the executable and every shared object) with their build ids.
std::vector<DebugImage> loaded_debug_images();

// Operating system, device and runtime facts of this machine.
std::map<std::string, nlohmann::json> default_contexts();

}  // namespace tessaran::crash
