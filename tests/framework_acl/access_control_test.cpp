// The framework's access check over the shipped capabilities, the way the IPC
// bridge asks it.
#include <gtest/gtest.h>

#include "config/access_control.h"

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

  for (auto text : runtime_capabilities()) ASSERT_TRUE((*access)->add_capability(text));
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

}  // namespace
}  // namespace tessaran::config
