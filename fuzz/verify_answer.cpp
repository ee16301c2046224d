// The session verify answer from the server, as every signed-in start reads it: the
// userData taken out, copied into the cache and read for the summary.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/user_summary.h"
#include "session/verify_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = tessaran::session;
  auto user_data = s::extract_verify_user_data(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!user_data) return 0;
  const nlohmann::ordered_json cached = *user_data;
  s::UserSummary summary;
  s::read_user_data_fields(cached, summary);
  (void)cached.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
