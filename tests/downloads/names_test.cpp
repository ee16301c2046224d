// Download file names: query, suggestion, path, the single-component guard.

#include <gtest/gtest.h>

#include "downloads/file_names.h"

namespace tessaran::downloads {
namespace {

std::string name_of(std::string_view url, std::string_view suggestion = "") {
  auto parsed = Url::parse(url);
  EXPECT_TRUE(parsed) << url;
  return download_file_name(*parsed, suggestion);
}

TEST(DownloadFileName, SourcesInOrder) {
  struct Case {
    std::string url;
    std::string suggestion;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"https://h/x?filename=clip.mp4&filename=other.mp4", "", "clip.mp4"},
      {"https://h/x?response-content-disposition=attachment%3B%20filename%3D%22clip.mp4%22", "", "clip.mp4"},
      {"https://h/photo.png?filename=%22%20..%20%22", "", "photo.png"},
      {"https://h/a/photo.png?download=video", "", "photo.png"},
      {"https://h/a/x.pdf?filename=report", "", "report.pdf"},
      {"https://h/a/x?filename=report", "", "report"},
      {"https://h/x?filename=a%2Fb%5Cc%3Ad%0Ae.txt", "", "a_b_c_d_e.txt"},
      {"https://h/x/y.png?filename=___.png", "", "y.png"},
      {"https://h/x/y.png?filename=.png", "", "y.png"},
      // Characters are replaced before the stem is judged: controls become underscores.
      {"https://h/x/y.png?filename=%01%02.png", "", "y.png"},
      {"https://h/x/y.png?filename=%C2%85%3A.png", "", "y.png"},
      {"https://h/photo.png/", "", "photo.png"},
      {"https://h/", "", "download"},
      {"https://h/", "C:\\Users\\me\\Downloads\\Image 1.png", "Image 1.png"},
      {"https://h/", "/home/me/Downloads/shot.jpg", "shot.jpg"},
      {"https://h/", "/home/me/..", "download"},
      {"https://h/my%20file.png", "", "my%20file.png"},
      {"https://h/x?download=clip.webm", "", "clip.webm"},
      // One rule for every name from outside: no hidden file (a login script in a home
      // folder), no tab or other control, no bidi control that turns "clip\u202e4pm.exe.mp4"
      // into a name that shows as an .exe.
      {"https://h/.bash_profile", "", "bash_profile"},
      {"https://h/x?filename=..bash_profile", "", "x"},  // no name before the last dot
      {"https://h/", "/home/me/.profile", "profile"},
      {"https://h/x?filename=a%09b.mp4", "", "a_b.mp4"},
      {"https://h/a%09b.mp4", "", "a%09b.mp4"},
      {"https://h/x?filename=clip%E2%80%AE4pm.exe.mp4", "", "clip_4pm.exe.mp4"},
      {"https://h/x?filename=%E2%81%A6a%E2%80%8F.mp4", "", "_a_.mp4"},
      {"https://h/x?response-content-disposition=attachment%3B%20xfilename%3Devil.sh%3B%20filename%3Dclip.mp4", "",
       "clip.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.suggestion);
    EXPECT_EQ(name_of(c.url, c.suggestion), c.name);
  }
}

TEST(DownloadFileName, UsableExtensions) {
  EXPECT_EQ(usable_file_extension("image.PNG"), "PNG");
  EXPECT_EQ(usable_file_extension("archive.tar.gz"), "gz");
  for (std::string_view none : {".bashrc", "notes.", "take.2", "file.toolongext", "file"}) {
    EXPECT_EQ(usable_file_extension(none), std::nullopt) << none;
  }
}

TEST(DownloadFileName, NamesAreOneComponentOfAtMost255Bytes) {
  EXPECT_EQ(one_component_name(""), "download");
  EXPECT_EQ(one_component_name("."), "download");
  EXPECT_EQ(one_component_name(".."), "download");
  EXPECT_EQ(one_component_name(std::string("a/b\0c", 5)), "a_b_c");
  // 200 two-byte characters: cut on a character boundary, the extension kept.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
  long_name += ".mp4";
  const auto cut = one_component_name(long_name);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA9.mp4"));
  EXPECT_EQ(cut.size(), 254u);  // 125 two-byte characters and ".mp4"
  // A long name of stray (non-UTF-8) bytes is still one non-empty component within the limit.
  for (const std::string& stray : {std::string(320, '\x8F'), "t" + std::string(319, '\x95') + ".mp4"}) {
    const auto name = one_component_name(stray);
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 255u);
  }
}

}  // namespace
}  // namespace tessaran::downloads
