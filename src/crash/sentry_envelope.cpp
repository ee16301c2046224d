/*
 * Turns a CrashEvent into the bytes of a Sentry envelope and gathers the Linux facts that go into
 * one: stack addresses, loaded ELF images and system contexts. A hub event is first copied by
 * crash_event_from_report; crash_event_to_json then builds the payload, and frame_items puts it
 * behind the header that frame_envelope or frame_stored_envelope made, with the attachments after
 * it. The JSON is built in the ordered type, so keys leave in the order they are set here.
 * Optional parts that are absent are left out instead of being written as null. Nothing is kept
 * between calls.
 */
#include "crash/sentry_envelope.h"
#include "base/json_depth.h"

#include <execinfo.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <uuid/uuid.h>

namespace tessaran::crash {
namespace {

using ordered_json = nlohmann::ordered_json;

std::string hex_address(std::uint64_t address) { return fmt::format("0x{:x}", address); }

// Invalid UTF-8 in outside texts (a Latin-1 file name) is replaced, never a reason to drop the report.
ordered_json to_ordered(const nlohmann::json& value) {
  // The detour through text does two jobs: it turns the key-sorted JSON type into the
  // insertion-ordered one, and the dump is where bad bytes are replaced, which a direct copy would
  // leave in.
  return json_depth::parse_bounded<ordered_json>(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ordered_json user_to_json(const report::User& user) {
  ordered_json out = ordered_json::object();
  if (user.id) out["id"] = *user.id;
  if (user.email) out["email"] = *user.email;
  if (user.username) out["username"] = *user.username;
  if (user.ip_address) out["ip_address"] = *user.ip_address;
  // These come last, so an entry named "id" or "email" replaces the field set above.
  for (const auto& [key, value] : user.other) out[key] = to_ordered(value);
  return out;
}

ordered_json stacktrace_to_json(const std::vector<StackFrame>& innermost_first) {
  // The protocol lists frames outermost first.
  ordered_json frames = ordered_json::array();
  // capture_stack delivers the innermost frame first, hence the reverse walk; without it the trace
  // would read upside down.
  for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
    frames.push_back({{"instruction_addr", hex_address(it->instruction_addr)}});
  }
  return {{"frames", std::move(frames)}};
}

ordered_json exception_to_json(const CrashException& exception) {
  ordered_json out = ordered_json::object();
  out["type"] = exception.type;
  if (exception.value) out["value"] = *exception.value;
  out["mechanism"] = {{"type", exception.mechanism}, {"handled", exception.handled}};
  if (!exception.frames.empty()) out["stacktrace"] = stacktrace_to_json(exception.frames);
  return out;
}

ordered_json image_to_json(const DebugImage& image) {
  ordered_json out = ordered_json::object();
  out["type"] = image.type;
  if (image.code_file) out["code_file"] = *image.code_file;
  if (image.debug_file) out["debug_file"] = *image.debug_file;
  out["image_addr"] = hex_address(image.image_addr);
  out["image_size"] = image.image_size;
  if (image.debug_id) out["debug_id"] = *image.debug_id;
  if (image.code_id) out["code_id"] = *image.code_id;
  return out;
}

// The debug id the service expects for an ELF build id: its first 16 bytes as a
// GUID whose first three fields are little-endian.
std::string debug_id_from_build_id(const unsigned char* id, std::size_t size) {
  // A build id shorter than 16 bytes is padded with zeros, and a longer one, such as a 20-byte
  // SHA-1, is cut.
  unsigned char bytes[16] = {};
  std::memcpy(bytes, id, std::min<std::size_t>(size, 16));
  // The swaps reverse the first field of four bytes and the two fields of two; the last eight
  // bytes stay. A build id starting 01 02 03 04 05 06 07 08 gives "04030201-0605-0807-" and then
  // the rest in order.
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
  std::swap(bytes[4], bytes[5]);
  std::swap(bytes[6], bytes[7]);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string executable_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure or an empty link gives an empty path, and collect_image then skips the executable.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Called by dl_iterate_phdr once per loaded object, with the image list in `data`. It returns 0 on
// each path, also when it skips an object, because any other value would end the walk.
int collect_image(dl_phdr_info* info, std::size_t, void* data) {
  auto* images = static_cast<std::vector<DebugImage>*>(data);
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  std::optional<std::string> code_id;
  std::optional<std::string> debug_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      // The image spans from the lowest start to the highest end of its loadable segments, gaps
      // included: segments at 0x0 (size 0x1000) and 0x2000 (size 0x500) give a size of 0x2500. An
      // object without such a segment leaves `low` at its start value and is skipped below.
      low = std::min<std::uint64_t>(low, header.p_vaddr);
      high = std::max<std::uint64_t>(high, header.p_vaddr + header.p_memsz);
    } else if (header.p_type == PT_NOTE && !code_id) {
      // Program headers hold addresses relative to the load base, so dlpi_addr is added to reach
      // the note in memory.
      const auto* note = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
      std::size_t offset = 0;
      while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
        const auto* nhdr = reinterpret_cast<const ElfW(Nhdr)*>(note + offset);
        // Name and descriptor are each padded to four bytes inside a note, so a 5-byte name takes
        // 8. The unpadded sizes still say how many bytes count.
        const std::size_t name_size = (nhdr->n_namesz + 3) & ~std::size_t{3};
        const std::size_t desc_size = (nhdr->n_descsz + 3) & ~std::size_t{3};
        const unsigned char* name = note + offset + sizeof(ElfW(Nhdr));
        const unsigned char* desc = name + name_size;
        // The name length is 4 because the terminating zero of "GNU" belongs to it, and the
        // comparison covers that zero too.
        if (nhdr->n_type == NT_GNU_BUILD_ID && nhdr->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
            nhdr->n_descsz > 0) {
          std::string hex;
          for (std::size_t b = 0; b < nhdr->n_descsz; ++b) hex += fmt::format("{:02x}", desc[b]);
          // The code id keeps the whole build id, while the debug id uses at most 16 bytes of it.
          // Once it is set, later note segments are not searched.
          code_id = hex;
          debug_id = debug_id_from_build_id(desc, nhdr->n_descsz);
          break;
        }
        offset += sizeof(ElfW(Nhdr)) + name_size + desc_size;
      }
    }
  }
  if (low == UINT64_MAX) return 0;
  DebugImage image;
  std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The loader reports the main program first and with an empty name, so a nameless object is
  // taken for the executable only while the list is empty.
  if (name.empty()) {
    if (!images->empty()) return 0;  // the vdso and other nameless objects after the executable
    name = executable_path();
  }
  if (name.empty()) return 0;
  image.code_file = name;
  image.debug_file = name;
  // The address in memory is the load base plus the lowest segment start; stack addresses are
  // matched to an image by this start and the size.
  image.image_addr = info->dlpi_addr + low;
  image.image_size = high - low;
  image.code_id = code_id;
  image.debug_id = debug_id;
  images->push_back(std::move(image));
  return 0;
}

std::string first_line_value(const char* path, std::string_view key) {
  // The "e" opens the file close-on-exec, so a process started meanwhile doesn't inherit the
  // descriptor.
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return {};
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::string_view text(line);
    // The key must start the line and be followed directly by '=', so "NAME" matches neither
    // "PRETTY_NAME=" nor "NAME_X=". The size test has to come before the index.
    if (text.substr(0, key.size()) != key || text.size() <= key.size() || text[key.size()] != '=') continue;
    text.remove_prefix(key.size() + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // One pair of double quotes is removed: NAME="Debian" gives Debian. Single quotes and escapes
    // stay as they are.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    found = std::string(text);
    break;
  }
  std::fclose(file);
  return found;
}

}  // namespace

// Sixteen random UUID bytes as 32 hexadecimal digits without hyphens, the form hyphenated_event_id
// expects.
std::string new_event_id() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string_view report_level_name(ReportLevel level) {
  switch (level) {
    case ReportLevel::Debug:
      return "debug";
    case ReportLevel::Info:
      return "info";
    case ReportLevel::Warning:
      return "warning";
    case ReportLevel::Error:
      return "error";
    case ReportLevel::Fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, which is then reported as an error.
  return "error";
}

// Every call draws a new id, so converting the same report twice gives two distinct events.
// Exceptions, threads, release and debug images are not set here.
CrashEvent crash_event_from_report(const report::ReportEvent& event) {
  CrashEvent out;
  out.event_id = new_event_id();
  // A default timestamp, the epoch itself, counts as unset and becomes the current time.
  out.timestamp = event.timestamp == Clock::SystemTime{} ? clock().now_system() : event.timestamp;
  out.level = event.level;
  out.message = event.message;
  out.tags = event.tags;
  out.extra = event.extras;
  out.contexts = event.contexts;
  out.fingerprint = event.fingerprint;
  out.breadcrumbs = event.breadcrumbs;
  out.user = event.user;
  out.attachments = event.attachments;
  out.verbatim_message = event.verbatim_message;
  return out;
}

std::string rfc3339_utc(Clock::SystemTime time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long fraction = static_cast<long>(millis % 1000);
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -1 ms,
  // seconds 0 and fraction -1 become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (fraction < 0) {
    fraction += 1000;
    seconds -= 1;
  }
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

ordered_json breadcrumb_to_json(const report::Breadcrumb& breadcrumb) {
  ordered_json out = ordered_json::object();
  out["timestamp"] = rfc3339_utc(breadcrumb.timestamp);
  out["type"] = breadcrumb.type;
  if (!breadcrumb.category.empty()) out["category"] = breadcrumb.category;
  out["level"] = report_level_name(breadcrumb.level);
  if (breadcrumb.message) out["message"] = *breadcrumb.message;
  if (!breadcrumb.data.empty()) {
    ordered_json data = ordered_json::object();
    for (const auto& [key, value] : breadcrumb.data) data[key] = to_ordered(value);
    out["data"] = std::move(data);
  }
  return out;
}

// Builds the event item only; attachments become envelope items of their own in frame_items. Plain
// strings go in unchecked, so whoever dumps the result must choose how invalid UTF-8 is handled,
// as frame_items does.
ordered_json crash_event_to_json(const CrashEvent& event) {
  ordered_json out = ordered_json::object();
  out["event_id"] = event.event_id;
  out["timestamp"] = rfc3339_utc(event.timestamp);
  out["platform"] = "native";
  out["level"] = report_level_name(event.level);
  if (event.release) out["release"] = *event.release;
  if (event.environment) out["environment"] = *event.environment;
  if (event.dist) out["dist"] = *event.dist;
  if (event.server_name) out["server_name"] = *event.server_name;
  if (event.message) out["message"] = {{"formatted", *event.message}};
  if (!event.exceptions.empty()) {
    ordered_json values = ordered_json::array();
    for (const auto& exception : event.exceptions) values.push_back(exception_to_json(exception));
    out["exception"] = {{"values", std::move(values)}};
  }
  if (!event.threads.empty()) {
    ordered_json values = ordered_json::array();
    for (const auto& thread : event.threads) {
      // The crashed thread is also the one marked as current.
      ordered_json value = {{"name", thread.name}, {"crashed", thread.crashed}, {"current", thread.crashed}};
      if (!thread.frames.empty()) value["stacktrace"] = stacktrace_to_json(thread.frames);
      values.push_back(std::move(value));
    }
    out["threads"] = {{"values", std::move(values)}};
  }
  if (!event.tags.empty()) out["tags"] = event.tags;
  if (!event.extra.empty()) {
    ordered_json extra = ordered_json::object();
    for (const auto& [key, value] : event.extra) extra[key] = to_ordered(value);
    out["extra"] = std::move(extra);
  }
  if (!event.contexts.empty()) {
    ordered_json contexts = ordered_json::object();
    for (const auto& [key, value] : event.contexts) contexts[key] = to_ordered(value);
    out["contexts"] = std::move(contexts);
  }
  if (!event.fingerprint.empty()) out["fingerprint"] = event.fingerprint;
  if (!event.breadcrumbs.empty()) {
    ordered_json values = ordered_json::array();
    for (const auto& breadcrumb : event.breadcrumbs) values.push_back(breadcrumb_to_json(breadcrumb));
    out["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (event.user) out["user"] = user_to_json(*event.user);
  if (event.request) out["request"] = to_ordered(*event.request);
  if (!event.debug_images.empty()) {
    ordered_json images = ordered_json::array();
    for (const auto& image : event.debug_images) images.push_back(image_to_json(image));
    out["debug_meta"] = {{"images", std::move(images)}};
  }
  out["sdk"] = {{"name", "tessaran.native"}, {"version", "1.0.0"}};
  return out;
}

namespace {

std::string frame_items(const CrashEvent& event, const ordered_json& header) {
  // Invalid UTF-8 from outside texts is replaced rather than failing the report.
  const std::string payload = crash_event_to_json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The length is taken from the finished text, after replacement, because replacing changes the
  // size: one stray Latin-1 byte becomes the three bytes of U+FFFD. A length counted earlier would
  // make the reader cut the item in the wrong place.
  ordered_json item = {{"type", "event"}, {"length", payload.size()}};
  std::string out = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
  // This header holds only fixed ASCII text and a number, so it needs no replacement handler.
  out += item.dump();
  out += '\n';
  out += payload;
  out += '\n';
  for (const auto& attachment : event.attachments) {
    ordered_json attachment_header = {{"type", "attachment"},
                                      {"length", attachment.bytes.size()},
                                      {"filename", attachment.filename},
                                      {"attachment_type", attachment.attachment_type},
                                      {"content_type", attachment.content_type}};
    out += attachment_header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += '\n';
    // The bytes go in raw and may contain newlines or zeros; the length in the header above, not
    // the newline after them, tells where the attachment ends.
    out += attachment.bytes;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string frame_envelope(const CrashEvent& event, std::string_view dsn, Clock::SystemTime sent_at) {
  ordered_json header = ordered_json::object();
  header["event_id"] = event.event_id;
  header["dsn"] = std::string(dsn);
  header["sent_at"] = rfc3339_utc(sent_at);
  return frame_items(event, header);
}

// Unlike frame_envelope it writes no sending time, so the same event gives the same bytes whenever
// it is framed. Only the header's id gets hyphens; the payload keeps the plain one.
std::string frame_stored_envelope(const CrashEvent& event, std::string_view dsn) {
  ordered_json header = ordered_json::object();
  header["event_id"] = hyphenated_event_id(event.event_id);
  header["dsn"] = std::string(dsn);
  return frame_items(event, header);
}

std::string hyphenated_event_id(std::string_view event_id) {
  // Any other length comes back unchanged, which lets an id that already has its hyphens (36
  // characters) pass through. The groups are 8, 4, 4, 4 and 12 digits long.
  if (event_id.size() != 32) return std::string(event_id);
  return fmt::format("{}-{}-{}-{}-{}", event_id.substr(0, 8), event_id.substr(8, 4), event_id.substr(12, 4),
                     event_id.substr(16, 4), event_id.substr(20));
}

std::vector<StackFrame> capture_stack(std::size_t skip, std::size_t max_frames) {
  // There is room for the skipped frames and for this function's own, so skipping doesn't eat into
  // max_frames. With skip 2 and max_frames 3, six slots are filled at most, and the entries at 3,
  // 4 and 5 are returned.
  std::vector<void*> addresses(max_frames + skip + 1);
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  std::vector<StackFrame> frames;
  for (int i = static_cast<int>(skip) + 1; i < count && frames.size() < max_frames; ++i) {
    frames.push_back(StackFrame{reinterpret_cast<std::uint64_t>(addresses[static_cast<std::size_t>(i)])});
  }
  return frames;
}

std::vector<DebugImage> loaded_debug_images() {
  // The list must start empty, since collect_image knows the executable by that.
  std::vector<DebugImage> images;
  ::dl_iterate_phdr(collect_image, &images);
  return images;
}

// Each source may fail without failing the whole: without uname there is no device context and no
// kernel version, and without /etc/os-release no distribution name or version. The "os" and
// "runtime" entries are there in either case.
std::map<std::string, nlohmann::json> default_contexts() {
  std::map<std::string, nlohmann::json> contexts;
  utsname names{};
  nlohmann::json os = {{"name", "Linux"}};
  if (::uname(&names) == 0) {
    os["kernel_version"] = names.release;
    contexts["device"] = {{"arch", names.machine}};
  }
  const std::string distribution = first_line_value("/etc/os-release", "NAME");
  const std::string version = first_line_value("/etc/os-release", "VERSION_ID");
  if (!distribution.empty()) os["distribution_name"] = distribution;
  if (!version.empty()) os["version"] = version;
  contexts["os"] = std::move(os);
  // __VERSION__ is fixed when this is compiled, so it names the compiler of the build and not
  // anything found on the user's machine.
  contexts["runtime"] = {{"name", "g++"}, {"version", __VERSION__}};
  return contexts;
}

}  // namespace tessaran::crash
