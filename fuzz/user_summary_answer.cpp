// The product API's answers the user summary reads (auth/verify and the wallet), as
// fetch_api_json parses them and the summary copies and reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/user_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace s = tessaran::session;
  auto answer = s::parse_api_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  s::UserSummary summary;
  if (answer->is_object() && answer->contains("userData")) {
    const nlohmann::ordered_json user_data = (*answer)["userData"];
    s::read_user_data_fields(user_data, summary);
  }
  s::read_wallet_fields(*answer, summary);
  (void)s::user_summary_json(summary).dump();
  (void)answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
