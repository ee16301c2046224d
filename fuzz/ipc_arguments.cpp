// A page's command payload as the bridge takes it (the depth check, the parse) and
// the argument decoding commands share, for text and bytes payloads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_depth.h"
#include "framework/ipc.h"

namespace {

namespace fw = tessaran::framework;

// Asks for each type under a fixed key, so a payload using these names reaches the conversions.
// The integer widths differ to exercise range handling: 300 fits "id" but not the 8-bit "small".
void decode_all(const fw::Invoke& call) {
  (void)call.arg<std::string>("label");
  (void)call.arg<bool>("flag");
  (void)call.arg<double>("number");
  (void)call.arg<std::uint8_t>("small");
  (void)call.arg<std::uint32_t>("id");
  (void)call.arg<std::uint64_t>("size");
  (void)call.arg<std::vector<std::string>>("names");
  (void)call.arg<std::vector<std::uint32_t>>("ids");
  (void)call.arg<fw::Json>("value");
  (void)call.optional_arg<std::string>("label");
  (void)call.optional_arg<std::uint64_t>("size");
}

}  // namespace

// The lowest bit of the first byte picks the payload kind and the rest is its content: '1' (0x31)
// selects bytes, '0' (0x30) JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bytes_payload = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::variant<fw::Json, fw::Bytes> payload;
  if (bytes_payload) {
    payload = fw::Bytes(text.begin(), text.end());
  } else {
    if (tessaran::json_depth::text_too_deep(text)) return 0;
    // With exceptions off, a syntax error yields a discarded value, which ends the run.
    fw::Json parsed = fw::Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return 0;
    payload = std::move(parsed);
  }
  // Answers are discarded, as only the decoding is exercised.
  fw::Responder responder("fuzz_command", [](tessaran::platform::IpcAnswer) {});
  fw::Invoke call("fuzz_command", std::move(payload), fw::Caller{}, responder, nullptr, nullptr);
  decode_all(call);
  return 0;
}
