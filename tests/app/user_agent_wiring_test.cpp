// The page's user agent and the user's language reach the native requests of the whole
// program, as its setup wires them, over real HTTP to the stand-in product.

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "product_server.h"
#include "program_fixture.h"
#include "session/audit.h"
#include "session/user_agent.h"
#include "sync/engine/activation.h"
#include "sync/sync.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/downloader.h"
#include "sync/transfer/uploader.h"
#include "video/export_services.h"

namespace tessaran::app {
namespace {

using testing_support::HeadlessPlatform;
using testing_support::Program;

constexpr const char* kPageWords = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

// Runs `work` off the main thread while the loop goes on (cookie reads need it).
template <class F>
void off_main(HeadlessPlatform& desktop, F work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  EXPECT_TRUE(desktop.wait_until([&] { return done.load(); }));
  worker.join();
}

TEST(UserAgentWiring, EveryKindOfNativeRequestCarriesThePageWordsAndTheLanguage) {
  testing::ProductServer product;
  product_api::set_api_base_for_test(product.api_base());
  product.add_project("P1", "Holiday");
  product.add_folder("F1", "Beach", "P1");
  Program program;
  // A picture opened with the program, later filed into the folder by the shell window.
  const auto photo = program.home.root() / "photo.png";
  std::ofstream(photo, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(56, 'p');
  const std::string agent = std::string(kPageWords) + " TessaranDesktop/" + std::string(session::app_version());
  run_app(program.options({photo.string()}, [&](framework::App& app, HeadlessPlatform& desktop) {
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    // The first product tab brings the page's agent (with an earlier product token).
    nlohmann::ordered_json options = {{"label", "home"},
                                      {"url", "https://" TESSARAN_PRODUCT_WEB_HOST "/app/explore"},
                                      {"nativeUserAgent", std::string(kPageWords) + " TessaranDesktop/0.1"},
                                      {"x", 0},
                                      {"y", 0},
                                      {"width", 300},
                                      {"height", 200}};
    auto created = desktop.call("main", "create_tab_webview", {{"options", options}});
    ASSERT_TRUE(created.ok) << created.json_text;

    auto& transfer = app.state<sync::SyncEngine>().services.transfer;
    off_main(desktop, [&] {
      // The sync's API calls, its download registrations and its media downloads.
      EXPECT_TRUE(sync::fetch_project_details(transfer.api, "P1"));
      sync::register_creation_download(transfer, 42, "mp4", "video-generator", "c-42");
      auto client = sync::build_download_client(transfer);
      ASSERT_TRUE(client);
      http::Request media;
      media.url = "https://video.tessaran.test/media/none.mp4";
      (void)client->send(media);
      // Audit events and uploads.
      (void)session::collect_audit_event("event-line");
      auto upload = sync::video_upload_request(transfer, "fam", "clip.mp4", "tmp/x");
      ASSERT_TRUE(upload) << upload.error().text();
      EXPECT_EQ(upload->headers.get("User-Agent").value_or(""), agent);
    });
    // The local upload: the shell window files the opened picture.
    auto opens = desktop.call("main", "take_pending_local_image_opens");
    ASSERT_TRUE(opens.ok) << opens.json_text;
    const auto taken = nlohmann::json::parse(opens.json_text);
    ASSERT_EQ(taken.size(), 1u) << opens.json_text;
    auto uploaded =
        desktop.call("main", "upload_local_image_to_project", {{"imageId", taken[0]["id"]}, {"folderReference", "F1"}});
    EXPECT_TRUE(uploaded.ok) << uploaded.json_text;
    // Tool installs and the session's own checks take the same text.
    auto services = video::engine_services(app.state<video::ExportEngine>());
    ASSERT_TRUE(services && services->install_context);
    EXPECT_EQ(services->install_context().user_agent, agent + " TessaranDesktopShell");
    EXPECT_EQ(session::shell_user_agent(false), agent);
  }));
  product_api::set_api_base_for_test(std::nullopt);

  auto sent_by = [&](std::string_view path) {
    std::vector<std::string> agents;
    for (const auto& request : product.requests()) {
      if (request.path.find(path) != std::string::npos) agents.push_back(request.header("User-Agent").value_or(""));
    }
    return agents;
  };
  for (const char* path : {"/projects/folders/P1", "/creations/download", "/media/none.mp4", "/temporal-upload-url",
                           "/temporal-upload-url/verify", "/app/api/creations", "/projects/bulk/folders/F1/move-to"}) {
    auto agents = sent_by(path);
    ASSERT_FALSE(agents.empty()) << path;
    EXPECT_EQ(agents.front(), agent) << path;
  }
  // The presigned PUT goes to the storage bare, as the product's own page sends it.
  bool put = false;
  for (const auto& request : product.requests()) {
    if (request.method != "PUT" || request.path.starts_with("/app/api")) continue;
    put = true;
    EXPECT_FALSE(request.header("User-Agent")) << request.path;
  }
  EXPECT_TRUE(put) << "the local upload sent no bytes";
  auto audit = sent_by("/aud/collect");
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.front(), agent + " TessaranDesktopShell");
  auto registrations = product.download_registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["language_iso_code"], "en");
}

}  // namespace
}  // namespace tessaran::app
