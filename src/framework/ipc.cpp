/*
 * Finds and decodes command arguments, and carries a command's one answer back to the page.
 * Invoke::lookup locates a payload member, an ArgDecoder turns it into a C++ value or a reason
 * text, and the header's templates wrap that reason with the key and command name. Answers pass
 * through Responder into a slot its copies share, where a flag under a mutex lets just the first
 * through. The strict path hands out a reader instead of a value, preferring the kept payload
 * text.
 */
#include "framework/ipc.h"

#include <limits>
#include <mutex>

#include "base/json_depth.h"
#include "base/log/log.h"

namespace tessaran::framework {

namespace {
constexpr std::string_view kLogTarget = "tessaran_desktop_lib::framework::ipc";

// How the JSON reader names a value it did not expect.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      // dump() supplies the quotes and escapes, so the value abc reads as string "abc".
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The parser stores non-negative integers as unsigned, so for u8 the number 300 enters the first
// branch, exceeds 255 and is an invalid value, while -1 falls to the second. 1.0 is stored as a
// float and is therefore an invalid type. The order matters: is_number_integer is also true for
// unsigned values.
template <class T>
Result<T> decode_unsigned(const Json& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) return fail(invalid_value_reason(value, expected));
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) return fail(invalid_value_reason(value, expected));  // negative
  return fail(invalid_type_reason(value, expected));
}
}  // namespace

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}
std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}
std::string invalid_value_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}
std::string json_reader_message(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    // A text without the closing bracket and space is kept whole.
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

Result<std::string> ArgDecoder<std::string>::decode(const Json& value) {
  if (!value.is_string()) return fail(invalid_type_reason(value, "a string"));
  return value.get<std::string>();
}
Result<bool> ArgDecoder<bool>::decode(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type_reason(value, "a boolean"));
  return value.get<bool>();
}
Result<double> ArgDecoder<double>::decode(const Json& value) {
  // is_number also accepts integers, so 3 decodes to 3.0.
  if (!value.is_number()) return fail(invalid_type_reason(value, "f64"));
  return value.get<double>();
}
Result<std::uint8_t> ArgDecoder<std::uint8_t>::decode(const Json& value) {
  return decode_unsigned<std::uint8_t>(value, "u8");
}
Result<std::uint32_t> ArgDecoder<std::uint32_t>::decode(const Json& value) {
  return decode_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> ArgDecoder<std::uint64_t>::decode(const Json& value) {
  return decode_unsigned<std::uint64_t>(value, "u64");
}

// ---------------------------------------------------------------------------

struct Responder::Slot {
  // Guards answered and reply, since copies of the responder may answer from several threads at
  // once.
  std::mutex mutex;
  bool answered = false;
  std::string command;
  platform::IpcReply reply;

  // Claims the answer under the lock but calls the reply after releasing it, so a reply that comes
  // back to answered() or sends again does not deadlock on this non-recursive mutex.
  void send(platform::IpcAnswer answer) {
    platform::IpcReply target;
    {
      std::lock_guard lock(mutex);
      if (answered) return;
      answered = true;
      target = std::move(reply);
    }
    // An empty reply drops the answer, yet the slot still counts as answered.
    if (target) target(std::move(answer));
  }

  // Needs no lock: it runs when the last shared_ptr goes, so no other copy can still be sending.
  ~Slot() {
    if (!answered && reply) {
      log::warn(kLogTarget, "ipc: command={} ended without an answer", command);
      reply(platform::IpcAnswer{false, Json(fmt::format("Command {} ended without an answer", command)).dump()});
    }
  }
};

Responder::Responder(std::string command, platform::IpcReply reply) : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->reply = std::move(reply);
}

// Values and errors both travel as JSON text that the page parses; a handler that
// returns script text reaches the page as a plain string.
void Responder::resolve(Json value) const {
  // Bytes that are not valid UTF-8 are replaced, because a throwing dump would leave the page
  // without this answer.
  slot_->send(platform::IpcAnswer{true, value.dump(-1, ' ', false, Json::error_handler_t::replace)});
}

void Responder::reject(std::string error) const {
  // The error is sent as a JSON string, quotes included, so the page parses it the same way as a
  // value.
  slot_->send(platform::IpcAnswer{false, Json(std::move(error)).dump(-1, ' ', false, Json::error_handler_t::replace)});
}

bool Responder::answered() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->answered;
}

// ---------------------------------------------------------------------------

Invoke::Invoke(std::string command, std::variant<Json, Bytes> payload, Caller caller, Responder responder,
               std::shared_ptr<detail::AppCore> core, const StateRegistry* states)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      caller_(std::move(caller)),
      responder_(std::move(responder)),
      core_(std::move(core)),
      states_(states) {}

Result<const Json*> Invoke::lookup(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    return fail(invalid_args_text(key, command_, bytes_payload_reason(command_, key)));
  }
  const Json& object = std::get<Json>(payload_);
  // A payload that is not an object, such as null or an array, has no keys, so each key counts as
  // absent and not as a decoding error.
  if (!object.is_object()) return static_cast<const Json*>(nullptr);
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const Json*>(nullptr);
  // The pointer borrows from payload_ and must not outlive this Invoke.
  return &*it;
}

// Has three outcomes: a failure for a bytes payload, an empty optional for an absent key, or a
// reader placed on the member. Callers must test both layers before using the reader.
Result<std::optional<strict_json::Reader>> Invoke::strict_reader(std::string_view key) const {
  auto raw = lookup(key);
  if (!raw) return fail(std::move(raw.error()));
  if (*raw == nullptr) return std::optional<strict_json::Reader>{};
  if (payload_text_) {
    // The text passed the depth check before it was parsed; the reader counts the payload's own level.
    auto member = strict_json::Reader::from_text_member(*payload_text_, key, json_depth::kLimit + 1);
    if (member) return std::optional<strict_json::Reader>(std::move(*member));
  }
  // Reached when no text was kept or the member could not be taken from it. Keys given twice are
  // already merged in the parsed value.
  return std::optional<strict_json::Reader>(strict_json::Reader::from_value(**raw));
}

}  // namespace tessaran::framework
