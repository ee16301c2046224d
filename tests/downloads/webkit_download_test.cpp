// A `download` link clicked in a WebKitGTK tab under the shared Xvfb goes through the
// program's download handlers: the file lands in the set download folder, marked with
// the product's home as its origin.

#include <sys/xattr.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "config/acl_tables.h"
#include "downloads/download_state.h"
#include "downloads/downloads.h"
#include "downloads/placement.h"
#include "downloads/settings_store.h"
#include "gtk_fixture.h"
#include "https_server.h"
#include "tabs/tab_reports.h"

namespace tessaran::downloads {
namespace {

namespace stdfs = std::filesystem;
using namespace platform::gtk::testing_support;

// A page served over plain HTTP clicks its own download link, and the test follows the file
// through the tab's handlers into the chosen folder. SetUp creates the platform, builds and starts
// the app on it, then installs the handlers; TearDown undoes this in reverse. The settings, the
// routes and the event listener must all be in place before the tab opens, because the click
// happens as soon as the page loads. The outcome is read from the finished event, the folder and
// the file's extended attribute.
std::optional<std::string> xattr(const stdfs::path& path, const char* name) {
  char buffer[512];
  const auto got = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  // A missing attribute and a value longer than the 512-byte buffer both make the call fail, so
  // both read as absent.
  if (got < 0) return std::nullopt;
  // Attribute values carry no terminating zero, so the string is built from the returned length.
  return std::string(buffer, static_cast<std::size_t>(got));
}

// Support depends on the file system holding the folder, so it is found out by setting an
// attribute on a small file there.
bool xattrs_supported(const stdfs::path& folder) {
  const auto probe = folder / ".xattr-probe";
  // The temporary stream closes at the end of this statement, so the file exists before the
  // attribute is set.
  std::ofstream(probe) << "x";
  const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  stdfs::remove(probe);
  return ok;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

class WebkitDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Xvfb::instance().ready()) TESSARAN_SKIP_MISSING_TOOL("no Xvfb to run the GTK backend on");
    platform::gtk::GtkPlatformOptions options;
    options.data_dir = home_.root() / "webview";
    options.identifier = "tessaran-test";
    auto created = platform::gtk::GtkPlatform::create(options);
    ASSERT_TRUE(created) << created.error();
    platform_ = std::move(*created);
    framework::AppBuilder builder;
    builder.identifier("tessaran-test").emplace_state<PendingDownloads>().emplace_state<DownloadDirectory>();
    // The app is built on a reference to the platform, which therefore has to outlive it.
    auto built = std::move(builder).build(*platform_);
    ASSERT_TRUE(built) << built.error().text;
    app_ = *built;
    app_->start();
    // The same wiring as the program's setup.
    tabs::install_webview_download_handlers(
        tabs::WebviewDownloadHandlers{.destination =
                                          [](const framework::App& handle, const platform::DownloadRequest& request) {
                                            return handle_webview_download_requested(handle, request);
                                          },
                                      .finished =
                                          [](const framework::App& handle, const platform::DownloadFinished& finished) {
                                            handle_webview_download_finished(handle, finished);
                                          }});
  }
  // GoogleTest calls this even when SetUp skipped or failed, so the app and the platform may still
  // be empty here.
  void TearDown() override {
    tabs::install_webview_download_handlers({});
    if (app_) app_->stop();  // handles still held elsewhere may then outlive the backend
    // The app goes before the platform it was built on.
    app_.reset();
    platform_.reset();
  }

  // Declared first so that it is destroyed last, after the platform whose data folder lies inside
  // it.
  tessaran::testing::TempHome home_;
  std::unique_ptr<platform::gtk::GtkPlatform> platform_;
  std::optional<framework::App> app_;
};

TEST_F(WebkitDownloads, ADownloadLinkLandsInTheSetFolderWithTheOrigin) {
  // The space in the name also checks that the path survives the handlers unescaped.
  const auto folder = home_.root() / "Chosen downloads";
  stdfs::create_directories(folder);
  DownloadSettings settings;
  settings.ask_each_time = false;
  settings.directory = folder;
  ASSERT_TRUE(save_download_settings(*app_, settings));

  tessaran::testing::StandInServer server(tessaran::testing::StandInServer::Mode::PlainHttp);
  // The script clicks the link during loading, so no input event has to be simulated.
  auto page = tessaran::testing::Reply::text(200, R"(<!doctype html><title>page</title>
<a id=a download href="/files/report.bin">report</a>
<script>document.getElementById('a').click();</script>)");
  page.content_type = "text/html; charset=utf-8";
  server.route("GET", "/page.html", page);
  auto file = tessaran::testing::Reply::text(200, "report body");
  file.content_type = "application/octet-stream";
  server.route("GET", "/files/report.bin", file);

  std::mutex mutex;
  std::vector<nlohmann::ordered_json> finished;
  app_->listen(kDownloadFinishedEvent, [&](const framework::Event& event) {
    std::lock_guard lock(mutex);
    // The payload is copied under the lock because the waiting condition below reads the same
    // list.
    finished.push_back(event.payload);
  });
  platform::WindowSpec main;
  main.webview.label = "main";
  main.webview.url = "data:text/html,<title>shell</title>";
  ASSERT_TRUE(app_->create_window(main));

  // The tab's download handlers are the ones a product tab gets.
  framework::WebviewHandlers handlers;
  handlers.on_download = [](framework::App& owner, const std::string& label, const std::string& url) {
    return tabs::forward_webview_download(owner, label, url);
  };
  handlers.on_download_destination = [](framework::App& owner, const platform::DownloadRequest& request) {
    return tabs::forward_download_destination(owner, request);
  };
  handlers.on_download_finished = [](framework::App& owner, const platform::DownloadFinished& done) {
    tabs::forward_download_finished(owner, done);
  };
  platform::WindowSpec tab;
  tab.webview.label = "home";
  tab.webview.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html";
  // Opening this window starts the whole chain: page, click, request, destination, finished event.
  ASSERT_TRUE(app_->create_window(tab, handlers));

  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard lock(mutex);
        return !finished.empty();
      },
      60s))
      << "no finished download";
  const auto landed = folder / "report.bin";
  {
    std::lock_guard lock(mutex);
    // One click must give exactly one event, not one per handler layer.
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["success"], true) << finished[0].dump();
    EXPECT_EQ(finished[0]["path"], landed.string());
    EXPECT_EQ(finished[0]["origin"], "webview");
  }
  EXPECT_EQ(read_file(landed), "report body");
  std::vector<std::string> names;
  // Listing the whole folder shows that no partial or renamed copy was left beside the file. This
  // has to come before the attribute probe, which writes a file here.
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"report.bin"});
  // Placed after the checks that do not need attributes, so those still run and can fail where
  // attributes are unsupported.
  if (!xattrs_supported(folder)) GTEST_SKIP() << "no user extended attributes here";
  EXPECT_EQ(xattr(landed, "user.xdg.origin.url"), product_home_url());
  // Pins the home address itself; the line above only shows that the file and the function agree.
  EXPECT_EQ(product_home_url(), "https://" + std::string(config::product_web_host()) + "/");
}

}  // namespace
}  // namespace tessaran::downloads
