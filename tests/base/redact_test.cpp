#include <string>

#include <gtest/gtest.h>

#include "base/log/log.h"

namespace tessaran {
namespace {

struct Case {
  const char* input;
  const char* credentials;  // redact_credentials
  const char* for_log;      // redact_for_log
};

void check(const Case& c) {
  SCOPED_TRACE(c.input);
  EXPECT_EQ(redact_credentials(c.input), c.credentials);
  EXPECT_EQ(redact_for_log(c.input), c.for_log);
}

TEST(Redact, CredentialWords) {
  const Case cases[] = {
      {"QX_sid=abc;", "[redacted]", "[redacted]"},
      {"Path=/;", "Path=/;", "Path=/;"},
      {"QX_TOKEN", "QX_TOKEN", "QX_TOKEN"},
      {"qx_sid=abc", "qx_sid=abc", "qx_sid=abc"},
      {"a=1;QX_b", "[redacted]", "[redacted]"},
      {"CODE=xyz", "[redacted]", "[redacted]"},
      {"zipcode=12345", "[redacted]", "[redacted]"},
      {"estate=1", "[redacted]", "[redacted]"},
      {"https://h/cb?code=1", "[redacted]", "[redacted]"},
      {"https://h/cb?x=1&STATE=2", "[redacted]", "[redacted]"},
      {"\"code\":\"x\"", "\"code\":\"x\"", "\"code\":\"x\""},
  };
  for (const Case& c : cases) check(c);
}

TEST(Redact, LogWords) {
  const Case cases[] = {
      {"https://api.example.com/v1/me", "https://api.example.com/v1/me", "[url]"},
      {"HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM", "[url]"},
      {"url=https://x.y/z", "url=https://x.y/z", "[url]"},
      {"(https://x.y/z),", "(https://x.y/z),", "[url]"},
      {"wss://x.y", "wss://x.y", "wss://x.y"},
      {"file:///srv/a/x.png", "file:///srv/a/x.png", "[local-path]"},
      {"/Users/alice/x.png", "/Users/alice/x.png", "[local-path]"},
      {"C:/Users/alice/x", "C:/Users/alice/x", "[local-path]"},
      {"C:\\Users\\alice\\x.mp4", "C:\\Users\\alice\\x.mp4", "[local-path]"},
      {"d:\\USERS\\bob", "d:\\USERS\\bob", "[local-path]"},
      {"C:\\Projects\\x.mp4", "C:\\Projects\\x.mp4", "C:\\Projects\\x.mp4"},
      {"\\Users\\alice", "\\Users\\alice", "\\Users\\alice"},
      {"alice@example.com", "alice@example.com", "[email]"},
      {"<alice@example.com>,", "<alice@example.com>,", "[email]"},
      {"alice@localhost", "alice@localhost", "alice@localhost"},
      {"first.last@host", "first.last@host", "first.last@host"},
      {"tab-42", "tab-42", "[tab]"},
      {"TAB-7", "TAB-7", "[tab]"},
      {"view=tab-9abc", "view=tab-9abc", "[tab]"},
      {"tab-x-tab-3", "tab-x-tab-3", "[tab]"},
      {"tab-abc", "tab-abc", "tab-abc"},
      {"home", "home", "home"},
      {"https://x.y/users/tab-1?e=a@b.c", "https://x.y/users/tab-1?e=a@b.c", "[url]"},
      {"/users/alice@example.com", "/users/alice@example.com", "[local-path]"},
      {"alice@example.com/tab-1", "alice@example.com/tab-1", "[email]"},
      {"[redacted]", "[redacted]", "[redacted]"},
      {"[local-path]", "[local-path]", "[local-path]"},
  };
  for (const Case& c : cases) check(c);
}

// Secrets and personal data that occur on Linux and in our HTTP paths.
TEST(Redact, PlatformAdditions) {
  const Case cases[] = {
      // Home folders name the user.
      {"/home/alice/x.png", "/home/alice/x.png", "[local-path]"},
      {"'/HOME/Alice/Videos/clip.mp4':", "'/HOME/Alice/Videos/clip.mp4':", "[local-path]"},
      {"/root/.config/x.json", "/root/.config/x.json", "[local-path]"},
      {"/srv/media/x.png", "/srv/media/x.png", "/srv/media/x.png"},
      // Key-value secrets, plain and percent-encoded, in any letter case.
      {"access_token=abc", "[redacted]", "[redacted]"},
      {"?refresh_token%3Dabc", "[redacted]", "[redacted]"},
      {"password=hunter2", "[redacted]", "[redacted]"},
      {"user%26password%3Dhunter2", "[redacted]", "[redacted]"},
      {"client_secret=s3", "[redacted]", "[redacted]"},
      {"{\"access_token\":\"abc\"}", "[redacted]", "[redacted]"},
      {"code%3Dxyz", "[redacted]", "[redacted]"},
      {"STATE%3dxyz", "[redacted]", "[redacted]"},
      {"authorization=abc", "[redacted]", "[redacted]"},
      // Signed URLs carry their signature in the query.
      {"https://b.s3.amazonaws.com/k?X-Amz-Signature=ab12", "[redacted]", "[redacted]"},
      {"https://a.blob.core.windows.net/c/b?sv=1&sig=ab%2F", "[redacted]", "[redacted]"},
      {"https://cdn.example.com/v.mp4?Expires=1&Signature=ab~", "[redacted]", "[redacted]"},
      // A URL with a password in its authority.
      {"https://bob:pw@proxy.local:3128/", "[redacted]", "[redacted]"},
      {"https://bob@host.local/", "https://bob@host.local/", "[url]"},
      // Words that only look alike stay.
      {"tokens", "tokens", "tokens"},
      {"secret", "secret", "secret"},
      {"token_type", "token_type", "token_type"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Redact, SecretsSplitAcrossWords) {
  const Case cases[] = {
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]", "Authorization: Bearer [redacted]"},
      {"authorization: basic dXNlcjpwdw==", "authorization: basic [redacted]", "authorization: basic [redacted]"},
      {"Authorization: abc123 next", "Authorization: [redacted] next", "Authorization: [redacted] next"},
      {"sent bearer eyJhbGciOi.x.y ok", "sent bearer [redacted] ok", "sent bearer [redacted] ok"},
      {"{\"Authorization\": \"Bearer abc\"}", "{\"Authorization\": \"Bearer [redacted]",
       "{\"Authorization\": \"Bearer [redacted]"},
      {"Authorization=Bearer%20abc", "[redacted]", "[redacted]"},
      {"password= hunter2 done", "[redacted] [redacted] done", "[redacted] [redacted] done"},
      {"\"password\": \"hunter2\"", "[redacted] [redacted]", "[redacted] [redacted]"},
      {"QX_sid= abc", "[redacted] [redacted]", "[redacted] [redacted]"},
      // The Part's cookie line: the attribute after a whole pair stays.
      {"QX_sid=abc; Path=/;", "[redacted] Path=/;", "[redacted] Path=/;"},
  };
  for (const Case& c : cases) check(c);
}

TEST(Redact, WholeTexts) {
  const Case cases[] = {
      {"", "", ""},
      {"  \t\n ", "", ""},
      {"a\nb  c", "a b c", "a b c"},
      {"a\u00A0b\u3000c\u2028d\u0085e\u1680f\u2000g\u200Ah\u202Fi\u205Fj", "a b c d e f g h i j",
       "a b c d e f g h i j"},
      {"a\u200Bb", "a\u200Bb", "a\u200Bb"},
      {"a\x1F"
       "b",
       "a\x1F"
       "b",
       "a\x1F"
       "b"},
      {"a\uFEFFb", "a\uFEFFb", "a\uFEFFb"},
      {"Set-Cookie: QX_sid=abc; Path=/; HttpOnly", "Set-Cookie: [redacted] Path=/; HttpOnly",
       "Set-Cookie: [redacted] Path=/; HttpOnly"},
      {"GET https://api.example.com/v1/me failed for alice@example.com on tab-42",
       "GET https://api.example.com/v1/me failed for alice@example.com on tab-42",
       "GET [url] failed for [email] on [tab]"},
      {"callback http://127.0.0.1:4567/cb?code=XYZ&state=abc received", "callback [redacted] received",
       "callback [redacted] received"},
      {"open C:\\Users\\bob\\clip.mp4\r\n(os error 2)", "open C:\\Users\\bob\\clip.mp4 (os error 2)",
       "open [local-path] (os error 2)"},
      {"open /home/bob/clip.mp4: No such file or directory (os error 2)",
       "open /home/bob/clip.mp4: No such file or directory (os error 2)",
       "open [local-path] No such file or directory (os error 2)"},
      // Invalid UTF-8 passes through as part of its word.
      {"a\xFF\xC2 b", "a\xFF\xC2 b", "a\xFF\xC2 b"},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace tessaran
