// A download WebKitGTK performs itself: the host picks the file's path, the engine
// writes it there (never over an existing file) and reports the end with the path.

#include <fstream>
#include <sstream>

#include "gtk_fixture.h"
#include "https_server.h"

namespace tessaran::platform::gtk::testing_support {
namespace {

// A file that cannot be opened yields an empty string, so a missing download fails the comparison
// with its expected text.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GtkDownloads : public GtkBackendTest {
 protected:
  // The download is started by navigation: the window's first address is the file itself, and the
  // response turns into a download instead of a page. The label set here is the one the host's
  // request must name.
  void start(const std::string& url) {
    WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = url;
    ASSERT_TRUE(platform_->create_window(spec));
  }
};

TEST_F(GtkDownloads, TheFileLandsWhereTheHostSaysAndTheEndIsReported) {
  tessaran::testing::StandInServer server(tessaran::testing::StandInServer::Mode::PlainHttp);
  auto attachment = tessaran::testing::Reply::text(200, "report body");
  attachment.content_type = "application/octet-stream";
  // The server suggests report.bin while the host answers saved.bin. With different names, the
  // checks can tell the proposal from the final path.
  attachment.with_header("Content-Disposition", "attachment; filename=\"report.bin\"");
  server.route("GET", "/report.bin", attachment);
  const auto folder = home_.root() / "chosen";
  std::filesystem::create_directories(folder);
  host_.download_destination = folder / "saved.bin";

  start("http://127.0.0.1:" + std::to_string(server.port()) + "/report.bin");
  ASSERT_TRUE(pump_until([&] { return host_.finished_download_count() == 1; })) << "no finished report";
  ASSERT_EQ(host_.download_requests.size(), 1u);
  EXPECT_EQ(host_.download_requests[0].webview_label, "main");
  EXPECT_EQ(host_.download_requests[0].proposed.filename(), "report.bin");
  const auto& finished = host_.finished_downloads[0];
  EXPECT_TRUE(finished.success);
  // The id ties the end report to the request that the host answered.
  EXPECT_EQ(finished.id, host_.download_requests[0].id);
  EXPECT_EQ(finished.path, folder / "saved.bin");
  EXPECT_EQ(read_all(folder / "saved.bin"), "report body");
}

// The engine deletes its destination when a download fails; a path already taken is
// never handed to it.
TEST_F(GtkDownloads, AnExistingFileIsNeverReplacedNorRemoved) {
  tessaran::testing::StandInServer server(tessaran::testing::StandInServer::Mode::PlainHttp);
  auto attachment = tessaran::testing::Reply::text(200, "new body");
  attachment.content_type = "application/octet-stream";
  // No file name is suggested here; the binary content type is what makes the engine download the
  // response.
  server.route("GET", "/data.bin", attachment);
  const auto target = home_.root() / "data.bin";
  // The temporary stream is closed at the end of this statement, so the old content is on disk
  // before the download starts.
  std::ofstream(target) << "precious";
  host_.download_destination = target;

  start("http://127.0.0.1:" + std::to_string(server.port()) + "/data.bin");
  ASSERT_TRUE(pump_until([&] { return host_.finished_download_count() == 1; })) << "no finished report";
  // The refusal must still be reported as a finished, failed download. The next check then shows
  // that the file was neither overwritten nor deleted.
  EXPECT_FALSE(host_.finished_downloads[0].success);
  EXPECT_EQ(read_all(target), "precious");
}

}  // namespace
}  // namespace tessaran::platform::gtk::testing_support
