// The program's own secrets, registered by value, never reach a log line in any form.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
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

TEST_F(SecretMask, ShortValuesAreNotKeptLastingOnesAlwaysAndTheLatestPassingOnes) {
  log::register_secret("abc1234");  // one byte short: it would mask ordinary words
  EXPECT_EQ(redact_credentials("value abc1234 stays"), "value abc1234 stays");
  const std::vector<std::string> lasting = {"QxCookie7/Rz+Vf=", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "dsnKey0123456789",
                                            "signInCode-4Kq9", "signInState_77aa"};
  for (const auto& value : lasting) log::register_secret(value);
  // Passing values, more than are kept, twice over: also when one of them was lasting.
  log::register_passing_secret(lasting[0]);
  for (std::size_t i = 0; i < 2 * log::kMaxPassingSecrets; ++i) {
    log::register_passing_secret(fmt::format("passing-value-{:05}", i));
  }
  for (const auto& value : lasting) EXPECT_EQ(redact_credentials("x " + value + " y"), "x [redacted] y") << value;
  const auto latest = fmt::format("passing-value-{:05}", 2 * log::kMaxPassingSecrets - 1);
  const auto last_kept = fmt::format("passing-value-{:05}", log::kMaxPassingSecrets);
  const auto gone = fmt::format("passing-value-{:05}", log::kMaxPassingSecrets - 1);
  EXPECT_EQ(redact_credentials("x " + latest + " y"), "x [redacted] y");
  EXPECT_EQ(redact_credentials("x " + last_kept + " y"), "x [redacted] y");
  EXPECT_EQ(redact_credentials("x " + gone + " y"), "x " + gone + " y");  // the oldest passing ones went
}

// A signature's 64 hex digits, as random as a real one's.
std::string signature(std::uint64_t i) {
  std::string out;
  for (std::uint64_t part = 0; part < 4; ++part) {
    std::uint64_t x = (i * 4 + part + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    out += fmt::format("{:016x}", x * 0xBF58476D1CE4E5B9ULL);
  }
  return out;
}

// The listing's way in: every signed URL registers its signing values, and 10,000 of
// them leave the session's secrets masked.
TEST_F(SecretMask, SignedUrlsNeverPushOutTheLastingSecrets) {
  const std::string cookie = "Rk7pQz2Wm9Lx4Tn8Vb6Y%2Fc%3D";
  const std::string vault_key = "9c0ffee1deadbeef9c0ffee1deadbeef";
  log::register_secret(cookie);
  log::register_secret(vault_key);
  for (int i = 0; i < 10'000; ++i) {
    log::register_url_signatures(fmt::format(
        "https://cdn.example/f/{0}.png?X-Amz-Credential=AKIDEXAMPLE%2F2026{0:06}%2Fus-east-1&X-Amz-Signature={1}"
        "&X-Amz-Security-Token=IQoJb3Jp{0:08}%2Bx%2Fy",
        i, signature(i)));
  }
  const std::string line = redact_for_log("cookie " + cookie + " key " + vault_key);
  EXPECT_EQ(line, "cookie [redacted] key [redacted]");
  EXPECT_EQ(redact_credentials("sig " + signature(9'999)), "sig [redacted]");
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

std::string hex(std::string_view bytes, bool upper) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), c);
  return out;
}

// `text` broken into lines of `width` characters by `separator`.
std::string broken(std::string_view text, std::size_t width, std::string_view separator) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) {
    if (at > 0) out += separator;
    out += text.substr(at, width);
  }
  return out;
}

// The text with white space and JSON's line-break escapes taken out.
std::string unbroken(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(text[i])) == 0) {
      out += text[i];
    }
  }
  return out;
}

// The encodings a server's or a page's text really uses for the program's own secret, and
// the shapes foreign secrets come in: each row's hidden texts never come out, its kept ones
// do. Hidden texts are looked for also with the output's white space and "\n" escapes
// taken out, so a value broken into lines cannot pass in pieces.
TEST_F(SecretMask, EncodingsAndShapesTable) {
  const std::string secret = "r3fR/sh+Tok=n9xQ";
  log::register_secret(secret);
  const std::string before = "{\"user\":{\"id\":7,\"name\":\"Ada\"},\"refresh\":\"";
  const std::string wrapped = base64(before + secret + "\",\"ok\":1}", false);
  // What of the Base64 stands for the secret's bytes alone.
  const std::size_t first = (before.size() * 8 + 5) / 6;
  const std::string inner = wrapped.substr(first, (before.size() + secret.size()) * 8 / 6 - first);
  struct Row {
    std::string what;
    std::string line;
    std::vector<std::string> hidden;
    std::vector<std::string> kept;
  };
  const std::vector<Row> rows = {
      {"JSON \\u escapes", R"({"t":"r3fR\u002Fsh\u002BTok\u003Dn9xQ"})", {"r3fR", "sh\\u002BTok"}, {R"({"t":")"}},
      {"JSON \\u escapes, lower case", R"({"t":"r3fR\u002fsh\u002bTok\u003dn9xQ"})", {"r3fR", "n9xQ"}, {}},
      {"JSON \\u escapes of every character",
       R"(v=\u0072\u0033\u0066\u0052\u002f\u0073\u0068\u002b\u0054\u006f\u006b\u003d\u006e\u0039\u0078\u0051 end)",
       {"\\u0072\\u0033\\u0066"},
       {"v=", "end"}},
      {"JSON \\/", R"({"t":"r3fR\/sh+Tok=n9xQ"})", {"r3fR", "sh+Tok"}, {}},
      {"HTML hex references", "<td>r3fR&#x2F;sh&#x2B;Tok&#x3D;n9xQ</td>", {"r3fR", "n9xQ"}, {"<td>", "</td>"}},
      {"HTML hex references, upper case", "<td>r3fR&#X2f;sh&#X2b;Tok&#X3d;n9xQ</td>", {"r3fR", "n9xQ"}, {}},
      {"HTML decimal references", "value=\"r3fR&#47;sh&#43;Tok&#61;n9xQ\"", {"r3fR", "n9xQ"}, {}},
      {"HTML named references", "<p>r3fR&sol;sh&plus;Tok&equals;n9xQ</p>", {"r3fR", "n9xQ"}, {"<p>"}},
      {"hex, lower case", "dump " + hex(secret, false), {hex(secret, false).substr(0, 16)}, {"dump"}},
      {"hex, upper case", "dump " + hex(secret, true), {hex(secret, true).substr(0, 16)}, {"dump"}},
      {"percent-encoding of some characters only", "next=r3fR%2Fsh+Tok%3dn9xQ", {"r3fR", "n9xQ"}, {}},
      {"Base64 broken into lines", "body:\r\n" + broken(wrapped, 12, "\r\n"), {inner}, {"body:"}},
      {"Base64 broken by JSON's \\n", "{\"pem\":\"" + broken(wrapped, 10, "\\n") + "\"}", {inner}, {"{\"pem\":\""}},
      {"set-cookie in a JSON dump of headers",
       R"(headers={"content-type":"text/html","set-cookie":"AWSALB=q9Zx7Lm2Pw4Rt6Yv8; Path=/; HttpOnly"})",
       {"q9Zx7Lm2Pw4Rt6Yv8"},
       {}},
      {"set-cookie list in a JSON dump, spaced",
       R"(headers: {"Set-Cookie": ["lb=Zq8Xw7Vu6Ts5; Path=/", "cf_bm=Hh3Jj4Kk5Ll6; Secure"], "Vary": "Origin"})",
       {"Zq8Xw7Vu6Ts5", "Hh3Jj4Kk5Ll6"},
       {"headers:", "\"Vary\":", "\"Origin\"}"}},
      {"set-cookie in an escaped JSON dump",
       R"(body "{\"set-cookie\":\"lb=Zq8Xw7Vu6Ts5\",\"x\":1}")",
       {"Zq8Xw7Vu6Ts5"},
       {"body"}},
      {"set-cookie in a Python dump",
       "{'set-cookie': 'lb=Zq8Xw7Vu6Ts5; Path=/', 'age': '3'}",
       {"Zq8Xw7Vu6Ts5"},
       {"'age':"}},
      {"cookie in a JSON dump of request headers",
       R"({"accept":"*/*","cookie":"lb=Zq8Xw7Vu6Ts5; pref=Aa1Bb2Cc3Dd4"})",
       {"Zq8Xw7Vu6Ts5", "Aa1Bb2Cc3Dd4"},
       {}},
      {"vendor key of the SG. shape",
       "mail: using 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 now",
       {"ngeVfQFYQlKU0ufo8x5d1A", "TwL2iGABf9DHoTf"},
       {"mail:", "now"}},
      {"vendor key of the SG. shape in JSON",
       R"({"mailer":"SG.ngeVfQFYQlKU0ufo8x5d1A.TwL2iGABf9DHoTf-09kqeF8tAmbihYz"})",
       {"ngeVfQFYQlKU0ufo8x5d1A"},
       {}},
      {"webhook URL path, chat service",
       "notify: posting to https://hooks.slack.com/services/T0ABCDEF1/B0ABCDEF2/Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2 failed",
       {"Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2"},
       {"notify:", "failed"}},
      {"webhook URL path, /api/webhooks/",
       "POST https://discord.com/api/webhooks/1234567890/AbCdEf-GhIjKlMnOpQrStUvWxYz_0123456789 -> 404",
       {"AbCdEf-GhIjKlMnOpQrStUvWxYz_0123456789"},
       {"POST", "-> 404"}},
      {"webhook URL path, /webhook/",
       "hook=https://example.com/webhook/7f3c9a1b2d4e6f8091a2b3c4",
       {"7f3c9a1b2d4e6f8091a2b3c4"},
       {}},
      // What is not a secret stays as written.
      {"ordinary escapes",
       R"(Tom &amp; Jerry &#38; "caf\u00e9" 50%25 a\/b)",
       {},
       {R"(Tom &amp; Jerry &#38; "caf\u00e9" 50%25 a\/b)"}},
      {"ordinary hex", "hash 0123456789abcdef0123456789abcdef", {}, {"hash 0123456789abcdef0123456789abcdef"}},
      {"ordinary words near the shapes",
       "SG.total=3 hooks: 2 webhooks sent, see https://example.com/docs/webhooks",
       {},
       {"SG.total=3 hooks: 2 webhooks sent, see https://example.com/docs/webhooks"}},
      {"ordinary set-cookie talk", "set-cookie headers: 2 (names only)", {}, {"set-cookie headers: 2 (names only)"}},
  };
  std::printf("encodings and shapes table: %zu rows\n", rows.size());
  for (const Row& row : rows) {
    for (const bool for_log : {false, true}) {
      const std::string out = for_log ? redact_for_log(row.line) : redact_credentials(row.line);
      SCOPED_TRACE(fmt::format("{} ({}): {:?} -> {:?}", row.what, for_log ? "log" : "credentials", row.line, out));
      for (const std::string& hidden : row.hidden) {
        EXPECT_EQ(out.find(hidden), std::string::npos) << hidden;
        EXPECT_EQ(unbroken(out).find(hidden), std::string::npos) << hidden;
      }
      if (!row.hidden.empty()) {
        EXPECT_NE(out.find("[redacted]"), std::string::npos);
      }
      for (const std::string& kept : row.kept) {
        // A log line has "[url]" for a URL.
        if (for_log && kept.find("://") != std::string::npos) continue;
        EXPECT_NE(out.find(kept), std::string::npos) << kept;
      }
    }
  }
}

// Listings register on their own threads while others log: each line is masked whole.
TEST_F(SecretMask, RegisteringWhileOthersLogKeepsEveryLineMasked) {
  const std::string cookie = "Rk7pQz2Wm9Lx4Tn8Vb6Y%2Fc%3D";
  log::register_secret(cookie);
  std::thread listing([] {
    for (std::uint64_t i = 0; i < 3 * log::kMaxPassingSecrets; ++i) {
      log::register_url_signatures("https://cdn.example/x?X-Amz-Signature=" + signature(i));
    }
  });
  std::size_t clear = 0;
  for (int i = 0; i < 2000; ++i) {
    clear += redact_for_log("cookie " + cookie + " at " + std::to_string(i)).find(cookie) == std::string::npos ? 0 : 1;
  }
  listing.join();
  EXPECT_EQ(clear, 0u);
}

// An excerpt is cut after the masks read past the cut: what stands across it leaves no
// part of itself behind, what does not is cut as it is.
TEST_F(SecretMask, ExcerptsAreCutAfterTheMask) {
  const std::string secret = "r3fR/sh+Tok=n9xQ";
  log::register_secret(secret);
  const std::string pad(290, 'x');
  struct Row {
    std::string what;
    std::string text;
    std::string excerpt;
  };
  const std::vector<Row> rows = {
      {"short texts stay whole, masked", "error " + secret + " here", "error [redacted] here"},
      {"a registered value across the cut", pad + " " + secret + " tail", pad + " [redacted]"},
      {"a registered value escaped across the cut", pad + R"( "r3fR\u002Fsh\u002BTok\u003Dn9xQ")",
       pad + " \"[redacted]"},
      {"a mask the cut falls in stays whole", pad + "1234 " + secret, pad + "1234 [redacted]"},
      {"a shaped secret across the cut", pad + " ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 end", pad + " [redacted]"},
      {"a key and its value across the cut", pad + " token=Zq8Xw7Vu6Ts5 end", pad + " [redacted]"},
      {"an ordinary word across the cut", pad + " ordinarywords end", pad + " ordinaryw"},
      {"characters, not bytes", std::string(299, 'x') + "\u00e9\u00e9\u00e9", std::string(299, 'x') + "\u00e9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(log_excerpt(row.text, 300), row.excerpt);
  }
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
