#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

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

std::string base64_of(std::string_view bytes, bool url) {
  const char* table = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += table[bits >> count & 63];
    }
  }
  if (count > 0) out += table[bits << (6 - count) & 63];
  if (!url) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// Foreign secrets in the shapes a log meets them in, embedded in random ordinary lines:
// the secret's bytes never come out, whatever the key, separator, quoting or surroundings.
TEST(Redact, PropertySecretsInEveryShapeNeverComeOut) {
  constexpr std::uint32_t kSeed = 66'020;
  constexpr int kRuns = 5000;
  std::printf("redaction shape property: seed %u, %d runs\n", kSeed, kRuns);
  std::mt19937 random(kSeed);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string> keys = {"password", "api_key",    "client_secret", "x-auth-token",
                                         "auth",     "passphrase", "DB_PASSWORD",   "refresh_token",
                                         "apiKey",   "secret",     "access_token",  "credentials"};
  // {k}: the key, {v}: the secret, {w}: a second secret word inside the same quotes.
  const std::vector<std::string> shapes = {
      "{k}={v}",
      "{k} = {v}",
      "{k} : {v}",
      "{k}:\t{v}",
      "{k}\t{v}",
      "{k}: {v}",
      "'{k}': '{v}'",
      "'{k}':'{v} {w}'",
      "\"{k}\": \"{v} {w}\"",
      "{{\"{k}\":\"{v}\"}}",
      "{{\\\"{k}\\\":\\\"{v}\\\"}}",
      "{{\\\"{k}\\\": \\\"{v} {w}\\\"}}",
      "{k}='{v} {w}'",
      "--{k} {v}",
      "curl -u alice:{v} -X GET",
      "curl --user bob:{v}",
      "curl --user=bob:{v}",
      "curl --oauth2-bearer {v}",
      "Authorization: Bearer {v}",
      "-----BEGIN PRIVATE KEY-----\\n{v}\\n{w}\\n-----END PRIVATE KEY-----",
      "-----BEGIN RSA PRIVATE KEY----- {v} {w} -----END RSA PRIVATE KEY-----",
      ".tessaran.com\tTRUE\t/\tTRUE\t1780000000\tQX_REFRESH\t{v}",
      "#HttpOnly_.example.com\tFALSE\t/\tFALSE\t0\tsid\t{v}",
      "{{name: 'QX_REFRESH', value: '{v}', domain: '.tessaran.com'}}",
      "Object {{ name: \"QX_REFRESH\", value: \"{v}\", path: \"/\" }}",
      "payload {b}",  // Base64 of a JSON object that holds the secret by its key
  };
  const std::vector<std::string> words = {"sync",    "started", "for",     "folder",     "Beach",  "3",   "files",
                                          "->",      "(ok)",    "request", "failed:",    "HTTP",   "500", "[run=7]",
                                          "'quoted", "done.",   "=",       "state=idle", "{",      "}",   ",",
                                          "code",    "the",     "token",   "was",        "refused"};
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_./+";
  const auto secret = [&] {
    std::string value = fmt::format("{}{}", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[pick(26)], pick(10));
    for (std::size_t i = 0, n = 8 + pick(30); i < n; ++i) value += alphabet[pick(alphabet.size())];
    return value;
  };
  const auto ordinary = [&] {
    std::string text;
    for (std::size_t i = 0, n = pick(5); i < n; ++i) text += words[pick(words.size())] + " ";
    return text;
  };
  for (int run = 0; run < kRuns; ++run) {
    const std::string v = secret();
    const std::string w = secret();
    const std::string shape = shapes[pick(shapes.size())];
    const std::string key = keys[pick(keys.size())];
    const std::string encoded = base64_of(fmt::format("{{\"id\":7,\"{}\":\"{}\"}}", key, v), pick(2) == 0);
    const std::string line = ordinary() +
                             fmt::format(fmt::runtime(shape), fmt::arg("k", key), fmt::arg("v", v), fmt::arg("w", w),
                                         fmt::arg("b", encoded)) +
                             (pick(2) == 0 ? "" : " " + ordinary());
    for (const std::string& out : {redact_credentials(line), redact_for_log(line)}) {
      ASSERT_EQ(out.find(v), std::string::npos) << "run " << run << ": " << line << " -> " << out;
      if (shape.find("{b}") != std::string::npos) {
        ASSERT_EQ(out.find(encoded), std::string::npos) << "run " << run << ": " << line << " -> " << out;
      }
      if (shape.find("{w}") != std::string::npos) {
        ASSERT_EQ(out.find(w), std::string::npos) << "run " << run << ": " << line << " -> " << out;
      }
    }
  }
}

}  // namespace
}  // namespace tessaran
