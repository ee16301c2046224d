#pragma once

// App-command calls as the IPC bridge hands them on: `Invoke` (the command name, its
// payload, who called, and a one-shot responder) and the argument decoding every
// command shares, with its fixed texts.
//
//   bool handle(Invoke& call) {
//     auto label = call.arg<std::string>("label");
//     if (!label) return call.reject(label.error()), true;
//     auto from_origin = call.optional_arg<bool>("fromOrigin");
//     if (!from_origin) return call.reject(from_origin.error()), true;
//     call.resolve(nullptr);
//     return true;
//   }
//
// Decoding rules: a key that is absent gives the missing-key text; a value of the wrong
// kind (null included, for a required argument) gives the JSON reader's message; an
// optional argument that is absent or null is absent; a bytes payload fails on the
// first payload argument. Keys the command does not ask for are ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "base/strict_json.h"
#include "framework/state.h"
#include "platform/platform.h"

namespace tessaran::framework {

using Json = platform::Json;
using Bytes = platform::Bytes;

class App;
namespace detail {
class AppCore;
}

// ---------------------------------------------------------------------------
// Texts

std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string state_not_managed_text(std::string_view field, std::string_view command);

// ---------------------------------------------------------------------------
// Who called

// The caller as the platform reported it: never read from the page's message.
struct Caller {
  std::string webview_label;
  std::string window_label;  // the window that holds the webview
  std::string url;           // the top-level document's URL
  bool local_page = false;   // the page is one of the shell's own embedded pages
};

// The access check the bridge asks before any handler runs. The access-control
// library implements it; a refusal's text goes to the page unchanged.
class AccessControl {
 public:
  virtual ~AccessControl() = default;
  // Nothing when `caller` may call `command` (the key exactly as invoked, such as
  // "sync_add_link" or "plugin:event|listen"); otherwise "Command {} not allowed by ACL".
  virtual Result<void> check(std::string_view command, const Caller& caller) const = 0;
  // Adds a capability given as JSON text, at run time.
  virtual Result<void> add_capability(std::string_view json_text) = 0;
  // Whether a capability names this webview or window label: only native code makes those.
  virtual bool names_label(std::string_view label) const {
    (void)label;
    return false;
  }
};

// ---------------------------------------------------------------------------
// Answering

// The one-shot channel back to the calling page. Copies share one slot; the first
// answer wins and later ones are ignored. Callable from any thread. When the last copy
// goes without an answer, the page is told that the command ended without one, so a
// page never waits forever.
class Responder {
 public:
  Responder(std::string command, platform::IpcReply reply);

  void resolve(Json value) const;
  void reject(std::string error) const;
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// ---------------------------------------------------------------------------
// Decoding

// How a JSON value becomes a T. The failure is the JSON reader's reason text (the
// caller wraps it into the invalid-args text). Specialise it for records, or give the
// record nlohmann's from_json.
template <class T, class Enable = void>
struct ArgDecoder {
  static Result<T> decode(const Json& value);
};

// The reader's message for a value that is not of the expected kind, such as
// "invalid type: null, expected a string".
std::string invalid_type_reason(const Json& value, std::string_view expected);
// "invalid value: integer `-1`, expected u32".
std::string invalid_value_reason(const Json& value, std::string_view expected);
// Removes nlohmann's "[json.exception.type_error.302] " prefix.
std::string json_reader_message(const std::exception& error);

template <>
struct ArgDecoder<std::string> {
  static Result<std::string> decode(const Json& value);
};
template <>
struct ArgDecoder<bool> {
  static Result<bool> decode(const Json& value);
};
template <>
struct ArgDecoder<double> {
  static Result<double> decode(const Json& value);
};
template <>
struct ArgDecoder<std::uint8_t> {
  static Result<std::uint8_t> decode(const Json& value);
};
template <>
struct ArgDecoder<std::uint32_t> {
  static Result<std::uint32_t> decode(const Json& value);
};
template <>
struct ArgDecoder<std::uint64_t> {
  static Result<std::uint64_t> decode(const Json& value);
};
template <>
struct ArgDecoder<Json> {
  static Result<Json> decode(const Json& value) { return value; }
};
template <class T>
struct ArgDecoder<std::vector<T>> {
  static Result<std::vector<T>> decode(const Json& value) {
    if (!value.is_array()) return fail(invalid_type_reason(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto decoded = ArgDecoder<T>::decode(element);
      if (!decoded) return fail(std::move(decoded.error()));
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

// Records with nlohmann's from_json: decoded by it, its exception turned into the reason.
template <class T, class Enable>
Result<T> ArgDecoder<T, Enable>::decode(const Json& value) {
  try {
    return value.get<T>();
  } catch (const std::exception& error) {
    return fail(json_reader_message(error));
  }
}

// ---------------------------------------------------------------------------
// The call

class Invoke {
 public:
  Invoke(std::string command, std::variant<Json, Bytes> payload, Caller caller, Responder responder,
         std::shared_ptr<detail::AppCore> core, const StateRegistry* states);

  const std::string& command() const { return command_; }
  const Caller& caller() const { return caller_; }
  const std::variant<Json, Bytes>& payload() const { return payload_; }
  // The JSON text the payload was parsed from, kept for the strict readers.
  void keep_payload_text(std::string text) { payload_text_ = std::move(text); }
  bool has_bytes_payload() const { return std::holds_alternative<Bytes>(payload_); }
  const Responder& responder() const { return responder_; }

  // The application handle (cannot fail).
  App app() const;

  void resolve(Json value) const { responder_.resolve(std::move(value)); }
  void reject(std::string error) const { responder_.reject(std::move(error)); }
  // Answers with the value, or with the error as the command's error text.
  template <class T>
  void answer(const Result<T>& result) const {
    if (!result) return reject(result.error());
    if constexpr (std::is_void_v<T>) {
      resolve(nullptr);
    } else {
      resolve(Json(*result));
    }
  }

  // A required payload argument.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto raw = lookup(key);
    if (!raw) return fail(std::move(raw.error()));
    if (*raw == nullptr) return fail(invalid_args_text(key, command_, missing_key_reason(command_, key)));
    return decode_with<T>(key, **raw, ArgDecoder<T>::decode);
  }

  // An optional payload argument: absent or null give nothing.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto raw = lookup(key);
    if (!raw) return fail(std::move(raw.error()));
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
    auto decoded = decode_with<T>(key, **raw, ArgDecoder<T>::decode);
    if (!decoded) return fail(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  // A required argument decoded by a function of the command's own.
  template <class T, class Decoder>
  Result<T> arg_with(std::string_view key, Decoder&& decoder) const {
    auto raw = lookup(key);
    if (!raw) return fail(std::move(raw.error()));
    if (*raw == nullptr) return fail(invalid_args_text(key, command_, missing_key_reason(command_, key)));
    return decode_with<T>(key, **raw, std::forward<Decoder>(decoder));
  }

  // A required argument read by `decoder` (Result<T>(strict_json::Reader&)) from the text
  // the page sent, so that a key given twice inside the argument is seen (the parsed
  // payload keeps only the last one); a call made with a parsed value is read from it.
  template <class T, class Decoder>
  Result<T> arg_strict(std::string_view key, Decoder&& decoder) const {
    auto reader = strict_reader(key);
    if (!reader) return fail(std::move(reader.error()));
    if (!*reader) return fail(invalid_args_text(key, command_, missing_key_reason(command_, key)));
    return decode_read<T>(key, **reader, std::forward<Decoder>(decoder));
  }

  // The same for an optional argument: absent or null give nothing.
  template <class T, class Decoder>
  Result<std::optional<T>> optional_arg_strict(std::string_view key, Decoder&& decoder) const {
    auto raw = lookup(key);
    if (!raw) return fail(std::move(raw.error()));
    if (*raw == nullptr || (*raw)->is_null()) return std::optional<T>{};
    auto reader = strict_reader(key);
    if (!reader) return fail(std::move(reader.error()));
    auto decoded = decode_read<T>(key, **reader, std::forward<Decoder>(decoder));
    if (!decoded) return fail(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  // A managed-state argument named `field` (for example "state").
  template <class T>
  Result<T*> state(std::string_view field) const {
    T* value = states_ != nullptr ? states_->try_get<T>() : nullptr;
    if (value == nullptr) return fail(state_not_managed_text(field, command_));
    return value;
  }

 private:
  // nullptr: the key is absent. Fails for a bytes payload.
  Result<const Json*> lookup(std::string_view key) const;

  // Nothing inside: the key is absent.
  Result<std::optional<strict_json::Reader>> strict_reader(std::string_view key) const;

  template <class T, class Decoder>
  Result<T> decode_read(std::string_view key, strict_json::Reader& reader, Decoder&& decoder) const {
    Result<T> decoded = decoder(reader);
    if (!decoded) return fail(invalid_args_text(key, command_, decoded.error()));
    return decoded;
  }

  template <class T, class Decoder>
  Result<T> decode_with(std::string_view key, const Json& value, Decoder&& decoder) const {
    Result<T> decoded = decoder(value);
    if (!decoded) return fail(invalid_args_text(key, command_, decoded.error()));
    return decoded;
  }

  std::string command_;
  std::variant<Json, Bytes> payload_;
  std::optional<std::string> payload_text_;
  Caller caller_;
  Responder responder_;
  std::shared_ptr<detail::AppCore> core_;
  const StateRegistry* states_ = nullptr;
};

}  // namespace tessaran::framework
