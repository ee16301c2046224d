// A listing's signed download URLs register their signing values as passing secrets:
// a page of them, or many pages, never leaves the session's own secrets unmasked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/log/log_capture.h"
#include "base/log/secrets.h"
#include "product_api/api_listings.h"
#include "product_server.h"

namespace tessaran::product_api {
namespace {

using tessaran::testing::ProductServer;
using ::testing::ElementsAre;

std::string signed_url(int i) {
  return fmt::format(
      "https://cdn.tessaran.test/files/{0}.png?X-Amz-Algorithm=AWS4-HMAC-SHA256"
      "&X-Amz-Credential=AKIDEXAMPLE%2F2026{0:06}%2Fus-east-1%2Fs3%2Faws4_request"
      "&X-Amz-Security-Token=IQoJb3JpZ2luX2Vj{0:08}%2Bx%2Fy&X-Amz-Signature={0:064x}&X-Amz-Expires=900",
      i);
}

class ListingSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    log::forget_registered_secrets_for_test();
    set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
  }
  void TearDown() override {
    set_api_base_for_test(std::nullopt);
    log::forget_registered_secrets_for_test();
  }

  ProductServer product;
  ApiContext context;
};

TEST_F(ListingSecrets, PagesOfSignedUrlsLeaveTheSessionSecretsMasked) {
  // The product cookie, the vault key (as hex) and the sign-in state, as the session registers them.
  const std::string cookie = "Rk7pQz2Wm9Lx4Tn8Vb6Y%2Fc%3D";
  const std::string vault_key = "9c0ffee1deadbeef9c0ffee1deadbeef9c0ffee1deadbeef9c0ffee1deadbeef";
  const std::string state = "st4te-Kq9Zx7Lm2Pw4";
  for (const auto& value : {cookie, vault_key, state}) log::register_secret(value);

  constexpr int kFiles = 250;  // five pages of 50
  for (int i = 0; i < kFiles; ++i) {
    product.add_file("F1", {.name = fmt::format("n{}", i),
                            .created_at = fmt::format("2026-01-01T00:{:02}:{:02}.000000Z", i / 60, i % 60),
                            .extra_item = {{"download_url", signed_url(i)}}});
  }
  std::size_t listed = 0;
  std::string last_url;
  for (std::uint64_t page = 1; page <= kFiles / 50; ++page) {
    auto files = list_folder_files_page(context, "F1", page, std::nullopt);
    ASSERT_TRUE(files) << sync_error_message(files.error());
    for (const auto& item : files->data) {
      if (!item.download_url) continue;
      ++listed;
      last_url = *item.download_url;
    }
  }
  ASSERT_EQ(listed, static_cast<std::size_t>(kFiles));
  // The signature read last is among the passing values kept.
  const std::string signature = last_url.substr(last_url.find("X-Amz-Signature=") + 16, 64);

  log::LogCapture capture(log::Level::Info);
  log::info(log::kRootTarget, "session: cookie {} key {} state {}", cookie, vault_key, state);
  log::info(log::kRootTarget, "download: signature {} refused", signature);
  EXPECT_THAT(capture.messages(), ElementsAre("session: cookie [redacted] key [redacted] state [redacted]",
                                              "download: signature [redacted] refused"));
}

// An error answer's body reaches the error (and so the log) as an excerpt cut after the
// mask: a session value the server echoes across the cut leaves no part behind.
TEST_F(ListingSecrets, AnErrorBodyEchoingASecretAcrossTheCutLeavesNoPartOfIt) {
  const std::string cookie = "Rk7pQz2Wm9Lx4Tn8Vb6Y0c1d";
  log::register_secret(cookie);
  const std::string body = "{\"message\":\"" + std::string(270, 'x') + " cookie " + cookie + "\"}";
  product.script("GET", "/projects/folders/F1/files", tessaran::testing::Reply::json(500, body));
  auto files = list_folder_files_page(context, "F1", 1, std::nullopt);
  ASSERT_FALSE(files);
  const std::string text = sync_error_message(files.error());
  EXPECT_EQ(text.find(cookie.substr(0, 8)), std::string::npos) << text;
  EXPECT_NE(text.find("cookie [redacted]"), std::string::npos) << text;
}

}  // namespace
}  // namespace tessaran::product_api
