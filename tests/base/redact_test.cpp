#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"

namespace tessaran {
namespace {

// The cases shared with the page's redactor: each input with what redact_credentials
// ("credentials") and redact_for_log ("log") give for it.
nlohmann::json shared_cases() {
  std::ifstream in(TESSARAN_REDACTION_CASES);
  return nlohmann::json::parse(in)["cases"];
}

TEST(Redact, SharedCases) {
  const nlohmann::json cases = shared_cases();
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const auto input = c["input"].get<std::string>();
    SCOPED_TRACE(c["group"].get<std::string>() + ": " + input);
    EXPECT_EQ(redact_credentials(input), c["credentials"].get<std::string>());
    EXPECT_EQ(redact_for_log(input), c["log"].get<std::string>());
  }
}

// Bytes that JSON cannot carry.
TEST(Redact, InvalidUtf8PassesThroughAsPartOfItsWord) {
  EXPECT_EQ(redact_credentials("a\xFF\xC2 b"), "a\xFF\xC2 b");
  EXPECT_EQ(redact_for_log("a\xFF\xC2  b"), "a\xFF\xC2 b");
}

}  // namespace
}  // namespace tessaran
