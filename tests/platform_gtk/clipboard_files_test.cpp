// A file put on the clipboard is read by another X client (xclip) as a file manager
// reads it: the GNOME copied-files list and the URI list.

#include <atomic>
#include <thread>

#include "child_process.h"
#include "gtk_fixture.h"

namespace tessaran::platform::gtk::testing_support {
namespace {

// What xclip reads for `target`, with the GTK loop running meanwhile (it serves the request).
std::optional<std::string> read_target(const std::string& target) {
  auto child =
      tessaran::testing::ChildProcess::spawn({.argv = {"/usr/bin/xclip", "-selection", "clipboard", "-t", target, "-o"},
                                              .env = std::nullopt,
                                              .cwd = std::nullopt,
                                              .capture_stdout = true});
  std::string text;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    text = child.read_all_stdout();
    done = true;
  });
  const bool finished = pump_until([&] { return done.load(); }, 30s);
  if (!finished) child.signal(SIGKILL);
  reader.join();
  if (!finished || child.wait_for_exit(10s) != 0) return std::nullopt;
  return text;
}

TEST_F(GtkBackendTest, AFileOnTheClipboardReachesOtherClientsInBothForms) {
  if (access("/usr/bin/xclip", X_OK) != 0) TESSARAN_SKIP_MISSING_TOOL("no xclip to read the clipboard with");
  const auto file = home_.root() / "copied-videos" / "My Clip.mp4";
  ASSERT_TRUE(platform_->clipboard_write_files({file}));
  const std::string uri = "file://" + (home_.root() / "copied-videos" / "My%20Clip.mp4").string();
  EXPECT_EQ(read_target("x-special/gnome-copied-files"), "copy\n" + uri);
  EXPECT_EQ(read_target("text/uri-list"), uri + "\r\n");
}

}  // namespace
}  // namespace tessaran::platform::gtk::testing_support
