// The framework's access check over the shipped capabilities, the way the IPC
// bridge asks it.
#include <gtest/gtest.h>

#include <string>

#include "config/access_control.h"
#include "config/acl_tables.h"

namespace tessaran::config {
namespace {

TEST(AccessControl, AnswersTheBridgeForTheShippedCapabilities) {
  auto access = make_access_control();
  ASSERT_TRUE(access) << access.error();
  const framework::Caller preferences{
      .webview_label = "preferences", .window_label = "preferences", .url = "", .local_page = true};
  // Before setup only `default` is in force.
  auto before = (*access)->check("sync_add_link", preferences);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "Command sync_add_link not allowed by ACL");

  // As setup adds them in a local run: a loopback API base keeps every text as built.
  for (const auto& text : runtime_capabilities_for("http://127.0.0.1:8080"))
    ASSERT_TRUE((*access)->add_capability(text));
  EXPECT_TRUE((*access)->check("sync_add_link", preferences));

  const framework::Caller tab{.webview_label = "tab-a1b2c",
                              .window_label = "main",
                              .url = fmt::format("https://{}/create", product_web_host()),
                              .local_page = false};
  EXPECT_TRUE((*access)->check("read_local_image", tab));
  // The tab's window is `main`, but grants name webviews: the tab gets none of main's.
  auto refused = (*access)->check("create_tab_webview", tab);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command create_tab_webview not allowed by ACL");
}

// Pages on any loopback port may read local images only in a local run, where the API
// itself is on this machine.
TEST(AccessControl, LoopbackPagesGetTheLocalImageBridgeOnlyInALocalRun) {
  const framework::Caller product{.webview_label = "tab-a1",
                                  .window_label = "main",
                                  .url = fmt::format("https://{}/create", product_web_host()),
                                  .local_page = false};
  struct Case {
    std::string api_base;
    bool loopback_granted;
  };
  const Case cases[] = {
      {fmt::format("https://{}/app/api", product_web_host()), false},
      {"https://127.example.com/api", false},
      {"not a url", false},
      {"http://127.0.0.1:8080/app/api", true},
      {"http://localhost:4000/api", true},
      {"http://[::1]:9/api", true},
  };
  for (const auto& c : cases) {
    auto access = make_access_control();
    ASSERT_TRUE(access) << access.error();
    for (const auto& text : runtime_capabilities_for(c.api_base)) ASSERT_TRUE((*access)->add_capability(text));
    for (const char* page : {"http://localhost:5173/create", "http://127.0.0.1:41000/x"}) {
      framework::Caller local_page = product;
      local_page.url = page;
      for (const char* command : {"read_local_image", "pick_and_queue_local_media"}) {
        EXPECT_EQ(static_cast<bool>((*access)->check(command, local_page)), c.loopback_granted)
            << c.api_base << " " << page << " " << command;
      }
    }
    // The product's own origin keeps its grant either way.
    EXPECT_TRUE((*access)->check("read_local_image", product)) << c.api_base;
  }
}

}  // namespace
}  // namespace tessaran::config
