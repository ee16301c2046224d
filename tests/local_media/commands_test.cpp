/*
 * Tests local media's commands by calling them from a window of a headless desktop, so that
 * answers come back as JSON text. The fixture fills a command table, builds an app whose invoke
 * handler dispatches to that table, and opens the window the calls name. The test then opens a
 * real file, takes it from the pending queue and uses its id in later calls.
 */
#include <gmock/gmock.h>

#include "framework/dispatch.h"
#include "local_media/local_images.h"
#include "local_media/local_media.h"
#include "local_media_fixture.h"

namespace tessaran::local_media::testing {
namespace {

using ::testing::HasSubstr;

class AllowAll final : public framework::AccessControl {
 public:
  // Grants each command, so a refusal seen in the test doesn't come from this access check.
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

// The commands through the bridge, as the shell window calls them.
class Commands : public ::testing::Test {
 protected:
  // A pool job may still hold the app after the test saw its answer: the stopped run lets
  // that last handle go after the desktop.
  ~Commands() override {
    if (app) app->stop();
  }

  void SetUp() override {
    ASSERT_TRUE(add_local_media_commands(commands));
    framework::AppBuilder builder;
    builder.identifier("com.example.local-media-commands")
        .local_scheme("tessaran-app")
        .access_control(std::make_shared<AllowAll>())
        .emplace_state<LocalImageOpenState>()
        .emplace_state<LocalDesignOpenState>()
        .invoke_handler([this](framework::Invoke& call) { return commands.dispatch(call); });
    auto built = std::move(builder).build(desktop);
    ASSERT_TRUE(built) << built.error().text;
    app.emplace(*built);
    platform::WindowSpec spec;
    // desktop.call names its calling window by this label.
    spec.webview.label = "main";
    spec.webview.url = "tessaran-app://localhost/index.html";
    ASSERT_TRUE(app->create_window(spec));
  }

  // Declared before app and so destroyed after it: the invoke handler reaches this table through
  // the fixture.
  framework::CommandTable commands;
  tessaran::testing::TempDir dir;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
};

TEST_F(Commands, AllSevenAreRegisteredAndDecodeTheirArguments) {
  for (const char* name :
       {"take_pending_local_image_opens", "read_local_image", "take_pending_local_design_opens",
        "pick_and_queue_local_media", "upload_local_image_to_project", "list_upload_projects", "list_upload_folders"}) {
    EXPECT_TRUE(commands.contains(name)) << name;
  }
  auto photo = dir.path() / "p.png";
  // The temporary stream closes at the end of the statement, so the 12 bytes (8 of signature, 4 of
  // filler) are written before the open.
  std::ofstream(photo, std::ios::binary) << png_bytes(12);
  ASSERT_TRUE(open_local_media(*app, photo).opened);

  auto taken = desktop.call("main", "take_pending_local_image_opens");
  ASSERT_TRUE(taken.ok) << taken.json_text;
  const auto opens = nlohmann::json::parse(taken.json_text);
  ASSERT_EQ(opens.size(), 1u);
  auto read = desktop.call("main", "read_local_image", {{"id", opens[0]["id"]}});
  ASSERT_TRUE(read.ok) << read.json_text;
  EXPECT_THAT(read.json_text, HasSubstr("data:image/png;base64,"));
  // The test asks only that a bare 7 is refused, not for which reason.
  EXPECT_FALSE(desktop.call("main", "read_local_image", {{"id", 7}}).ok);
  EXPECT_EQ(desktop.call("main", "take_pending_local_design_opens").json_text, "[]");

  // One payload lacks the argument and the other gives it as a number; both answers must name it.
  for (const auto& payload : {framework::Json::object(), framework::Json{{"parentReference", 5}}}) {
    auto refused = desktop.call("main", "list_upload_folders", payload);
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.json_text, HasSubstr("parentReference"));
  }
  // The image id is one handed out above, and the folder is left out, so the answer has to name
  // folderReference.
  auto upload = desktop.call("main", "upload_local_image_to_project", {{"imageId", opens[0]["id"]}});
  EXPECT_FALSE(upload.ok);
  EXPECT_THAT(upload.json_text, HasSubstr("folderReference"));
}

}  // namespace
}  // namespace tessaran::local_media::testing
