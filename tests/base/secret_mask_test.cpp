// The program's own secrets, registered by value, never reach a log line in any form.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/log_capture.h"
#include "base/log/secrets.h"

namespace tessaran {
namespace {

std::string base64(std::string_view bytes, bool url) {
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

std::string percent(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct SecretMask : ::testing::Test {
  void SetUp() override { log::forget_registered_secrets_for_test(); }
  void TearDown() override { log::forget_registered_secrets_for_test(); }
};

// Shapes no word rule knows: the value is found by its bytes, whatever surrounds it.
TEST_F(SecretMask, RegisteredValueIsMaskedInEveryFormAndSurrounding) {
  const std::string secret = "r3fR/sh+Tok=n9x";
  log::register_secret(secret);
  const std::vector<std::string> lines = {
      "jar line .tessaran.test\tTRUE\t/\tTRUE\t0\tQX_REFRESH\t" + secret,
      "{name: 'QX_REFRESH', value: '" + secret + "', domain: '.tessaran.test'}",
      "glued" + secret + "glued",
      "b64 " + base64(secret, false),
      "b64url " + base64(secret, true),
      "wrapped " + base64("{\"refresh\":\"" + secret + "\"}", false),
      "wrapped1 " + base64("x{\"refresh\":\"" + secret + "\"}", true),
      "wrapped2 " + base64("xy{\"refresh\":\"" + secret + "\"}", false),
      "pct " + percent(secret),
      "json {\"v\":\"r3fR\\/sh+Tok=n9x\"}",
  };
  log::LogCapture capture(log::Level::Info);
  for (const auto& line : lines) log::info(log::kRootTarget, "{}", line);
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i] + " -> " + messages[i]);
    EXPECT_NE(messages[i].find("[redacted]"), std::string::npos);
    for (const std::string& form : {secret, base64(secret, false), base64(secret, true), percent(secret),
                                    base64(secret, false).substr(0, 16), std::string("r3fR\\/sh+Tok")}) {
      EXPECT_EQ(messages[i].find(form), std::string::npos) << form;
    }
  }
  // What is not the secret stays.
  EXPECT_EQ(redact_credentials("glued" + secret + "glued"), "glued[redacted]glued");
  EXPECT_EQ(redact_for_log("sync started for 3 links"), "sync started for 3 links");
}

TEST_F(SecretMask, ShortValuesAreNotKeptAndTheLatestValuesAreKept) {
  log::register_secret("abc1234");  // one byte short: it would mask ordinary words
  EXPECT_EQ(redact_credentials("value abc1234 stays"), "value abc1234 stays");
  for (int i = 0; i < 300; ++i) log::register_secret(fmt::format("secret-value-{:04}", i));
  EXPECT_EQ(redact_credentials("x secret-value-0299 y"), "x [redacted] y");
  EXPECT_EQ(redact_credentials("x secret-value-0100 y"), "x [redacted] y");
  EXPECT_EQ(redact_credentials("x secret-value-0000 y"), "x secret-value-0000 y");  // the oldest went
}

TEST_F(SecretMask, SignedUrlSignaturesAreRegistered) {
  log::register_url_signatures(
      "https://bucket.example/up/x?X-Amz-Date=20261228T000000Z&X-Amz-Signature=f00dfeed0123456789abcd"
      "&X-Amz-Security-Token=IQoJb3JpZ2luX2VjE%2Bx%2Fy&X-Amz-Expires=900");
  EXPECT_EQ(redact_credentials("put failed sig f00dfeed0123456789abcd"), "put failed sig [redacted]");
  EXPECT_EQ(redact_credentials("tok IQoJb3JpZ2luX2VjE+x/y"), "tok [redacted]");
  EXPECT_EQ(redact_credentials("tok IQoJb3JpZ2luX2VjE%2Bx%2Fy"), "tok [redacted]");
  EXPECT_EQ(redact_credentials("date 20261228T000000Z"), "date 20261228T000000Z");
}

// Random secrets in random surroundings and encodings: none of their bytes' forms survive.
TEST_F(SecretMask, PropertyRandomSecretsInRandomLines) {
  constexpr std::uint32_t kSeed = 66'002;
  constexpr int kRuns = 2000;
  std::printf("secret mask property: seed %u, %d runs\n", kSeed, kRuns);
  std::mt19937 random(kSeed);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~+/=%:;\"' \t{}";
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto random_text = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[pick(alphabet.size())];
    return text;
  };
  for (int run = 0; run < kRuns; ++run) {
    log::forget_registered_secrets_for_test();
    std::string secret;
    for (std::size_t i = 0, n = 8 + pick(40); i < n; ++i) secret += alphabet[pick(69)];
    log::register_secret(secret);
    const std::string prefix = random_text(pick(30));
    std::string carried;
    switch (pick(5)) {
      case 0:
        carried = secret;
        break;
      case 1:
        carried = base64(random_text(pick(4)) + secret + random_text(pick(4)), false);
        break;
      case 2:
        carried = base64(random_text(pick(4)) + secret + random_text(pick(4)), true);
        break;
      case 3:
        carried = percent(secret);
        break;
      default:
        carried = base64(secret, false);
        break;
    }
    const std::string line = prefix + carried + random_text(pick(30));
    const std::string out = redact_for_log(line);
    SCOPED_TRACE(fmt::format("run {}: {:?} in {:?} -> {:?}", run, secret, line, out));
    ASSERT_EQ(out.find(secret), std::string::npos);
    // The encoded secret's inner part (what stands for the secret's bytes alone) is gone.
    if (carried != secret) {
      const std::string inner = carried.substr(4, carried.size() > 12 ? carried.size() - 12 : 0);
      if (inner.size() >= 8) {
        ASSERT_EQ(out.find(inner), std::string::npos) << inner;
      }
    }
  }
}

}  // namespace
}  // namespace tessaran
