/*
 * Checks the built-in English copy from its embedded bytes to the shared state that hands it out.
 * The catalog cases read the text into records, write it back, and feed edited variants to the
 * reader to compare the whole fatal message, place included. The state cases start from that
 * catalog or a made-up snapshot, swap in another and read it back, once while a second thread
 * keeps replacing it. Many expectations are pinned to the present catalog file (line count, number
 * and order of texts, error columns), so an edit there can need matching edits here.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copy_json.h"
#include "i18n/bundled_catalog.h"
#include "i18n/copy_shape.h"
#include "i18n/copy_state.h"

namespace tessaran::i18n {
namespace {

// Opened in binary so that no line ending is translated before the byte comparison. A file that
// cannot be opened gives an empty string, which the caller has to check for.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::filesystem::path catalog_path() {
  return std::filesystem::path(TESSARAN_SOURCE_DIR) / "src" / "locales" / "en_US" / "native" / "catalog.json";
}

// Changes the first occurrence in its own copy of the text. If `from` is absent, the failure is
// recorded and the text comes back unchanged, so a row whose anchor has left the catalog says so
// by name.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(BundledCatalog, EmbeddedBytesAreTheFileInTheTree) {
  const std::string on_disk = read_file(catalog_path());
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(bundled_native_catalog_text(), on_disk);
  EXPECT_EQ(std::count(on_disk.begin(), on_disk.end(), '\n'), 167);
  EXPECT_EQ(on_disk.back(), '\n');
  EXPECT_EQ(on_disk.find_first_of("\r\t"), std::string::npos);
  // `rfind` with position 0 can match at the very start only, so a result of 0 would mean that the
  // mark is there.
  EXPECT_NE(on_disk.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
}

// The writer puts the tab group in the file's own key order and indents by two spaces, so a text
// that is lost, moved or altered while reading shows up as a difference in bytes.
TEST(BundledCatalog, RoundTripsByteForByte) {
  const NativeShellTranslations catalog = load_bundled_native_catalog();
  EXPECT_EQ(testing::catalog_document_text(catalog), bundled_native_catalog_text());
}

// The order of the visit is checked as well as the number of texts: 123 paths have the indexes 0
// to 122, and `recentDownloads.title` at 49 comes directly after `tray.quit` at 48.
TEST(BundledCatalog, HasAllTextsInTheirPositions) {
  const NativeShellTranslations catalog = load_bundled_native_catalog();
  std::vector<std::string> paths;
  std::string all;
  for_each_copy_text(catalog, [&](std::string_view path, const std::string& text) {
    paths.emplace_back(path);
    EXPECT_FALSE(text.empty()) << path;
    all += text;
  });
  ASSERT_EQ(paths.size(), 123u);
  EXPECT_EQ(paths[0], "menus.app.title");
  EXPECT_EQ(paths[48], "tray.quit");
  EXPECT_EQ(paths[49], "recentDownloads.title");
  EXPECT_EQ(paths[52], "sync.folders");
  EXPECT_EQ(paths[85], "contextMenus.tab.colorOrange");
  EXPECT_EQ(paths[122], "dialogs.exportLogsWriteFailedBody");

  // Counts a token over all texts joined together, so a placeholder dropped or misspelt in one
  // translation changes the total. The search resumes one character after each match, and `npos`
  // ends it.
  auto occurrences = [&](std::string_view token) {
    std::size_t count = 0;
    for (auto at = all.find(token); at != std::string::npos; at = all.find(token, at + 1)) ++count;
    return count;
  };
  EXPECT_EQ(occurrences("{appName}"), 8u);
  EXPECT_EQ(occurrences("{count}"), 12u);
  EXPECT_EQ(occurrences("{fileName}"), 1u);
  EXPECT_EQ(occurrences("{limit}"), 1u);

  EXPECT_EQ(catalog.sync.status.attention.one, "Sync — {count} folder needs attention");
  EXPECT_EQ(catalog.windows.feedback, "Send Feedback — {appName}");
  EXPECT_EQ(catalog.contextMenus.tab.colorOrange, "Orange");
}

TEST(BundledCatalog, CallsGiveIndependentValues) {
  NativeShellTranslations first = load_bundled_native_catalog();
  const NativeShellTranslations second = load_bundled_native_catalog();
  first.tray.open = "changed";
  first.sync.status.attention.one.clear();
  EXPECT_EQ(second.tray.open, "Open Tessaran");
  EXPECT_NE(second.sync.status.attention, second.sync.status.upToDateWithPaused);
  // This load comes after the edits to `first`, so it would differ from `second` if changing one
  // result could reach what later calls return.
  EXPECT_EQ(load_bundled_native_catalog(), second);
}

TEST(BundledCatalog, ArrayFormAndSurroundingWhitespaceReadTheSame) {
  const std::string text(bundled_native_catalog_text());
  const auto as_object = read_native_catalog(text);
  ASSERT_TRUE(as_object) << as_object.error().diagnostic();

  // {"native": X} as [X]
  const auto open = text.find(": ") + 2;
  // `open` is the start of X, and the last `}` closes the outer object, so the piece between them
  // is X itself. For `{"native": {A}}`, `open` is 11 and the last brace is at 14, which gives
  // `{A}` and then `[{A}]`.
  const std::string as_array = "[" + text.substr(open, text.rfind('}') - open) + "]";
  const auto from_array = read_native_catalog(as_array);
  ASSERT_TRUE(from_array) << from_array.error().diagnostic();
  EXPECT_EQ(*from_array, *as_object);

  const auto padded = read_native_catalog(" \r\n\t" + text + "\n\n  ");
  ASSERT_TRUE(padded) << padded.error().diagnostic();
  EXPECT_EQ(*padded, *as_object);
}

TEST(BundledCatalog, DocumentThatDisagreesWithTheRecordsIsReportedWithItsPlace) {
  const std::string text(bundled_native_catalog_text());
  struct Case {
    const char* name;
    std::string document;
    const char* fatal;
  };
  // The columns show where reading stops. An unknown or repeated key is reported at its closing
  // quote: after eight spaces, `"title": "File", ` ends at column 25 and `"extra"` fills 26 to 32.
  // The repeated `redo` is refused before its wrong value, 5, is looked at. A wrong number is
  // reported at its last digit (12 fills columns 16 and 17). A missing key is known only when its
  // object ends, hence column 7, the closing brace behind six spaces.
  const Case cases[] = {
      {"extra key", replace_once(text, "\"title\": \"File\",", "\"title\": \"File\", \"extra\": 1,"),
       "src/locales/en_US/native must match NativeShellTranslations: Error(\"unknown field `extra`, expected one "
       "of `title`, `newTab`, `reopenClosedTab`, `importMedia`, `openDownloadsFolder`, `closeTab`, "
       "`closeWindow`\", line: 17, column: 32)"},
      {"missing key", replace_once(text, "        \"undo\": \"Undo\",\n", ""),
       "src/locales/en_US/native must match NativeShellTranslations: Error(\"missing field `undo`\", line: 32, "
       "column: 7)"},
      {"repeated key", replace_once(text, "\"redo\": \"Redo\",", "\"redo\": \"Redo\", \"redo\": 5,"),
       "src/locales/en_US/native must match NativeShellTranslations: Error(\"duplicate field `redo`\", line: 28, "
       "column: 30)"},
      {"number for a text", replace_once(text, "\"cut\": \"Cut\"", "\"cut\": 12"),
       "src/locales/en_US/native must match NativeShellTranslations: Error(\"invalid type: integer `12`, "
       "expected a string\", line: 29, column: 17)"},
      {"trailing character", text + "x",
       "src/locales/en_US/native must match NativeShellTranslations: Error(\"trailing characters\", line: 168, "
       "column: 1)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto read = read_native_catalog(row.document);
    ASSERT_FALSE(read);
    EXPECT_EQ(native_catalog_fatal_message(read.error()), row.fatal);
  }
}

// A panic with the message (crash report, exit code 101), never a bare abort().
TEST(BundledCatalogDeathTest, UnreadableDocumentStopsTheProgram) {
  // The statement runs in a child process, and the pattern is searched for in what the child
  // writes to stderr. It is a regular expression, so the parenthesis is escaped, and it may stop
  // before the end of the message.
  EXPECT_EXIT(load_native_catalog_or_panic("{\"native\": {}}"), ::testing::ExitedWithCode(101),
              "panicked: src/locales/en_US/native must match NativeShellTranslations: Error\\(\"missing field "
              "`menus`\"");
}

TEST(NativeCopyState, StartsWithTheBuiltInEnglishCopy) {
  NativeCopyState state;
  const auto snapshot = snapshot_native_copy(state);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->locale, "en_US");
  EXPECT_EQ(snapshot->translations, load_bundled_native_catalog());
  EXPECT_EQ(native_translations_or_default(&state), *snapshot);
}

TEST(NativeCopyState, SnapshotsAreDeepCopiesAndReplacementSwapsBothMembers) {
  NativeCopyState state;
  auto before = snapshot_native_copy(state);
  ASSERT_TRUE(before);
  before->translations.tray.open = "mutated copy";

  NativeCopySnapshot next{"fr_FR", load_bundled_native_catalog()};
  next.translations.tray.open = "Ouvrir Tessaran";
  ASSERT_TRUE(replace_native_copy(state, next));

  const auto after = snapshot_native_copy(state);
  ASSERT_TRUE(after);
  // Locale and texts both differ from the starting copy, so a replacement that took over just one
  // of them would fail here.
  EXPECT_EQ(*after, next);
  EXPECT_EQ(native_translations_or_default(&state).translations.tray.open, "Ouvrir Tessaran");
}

TEST(NativeCopyState, UnregisteredOrPoisonedStateFallsBackToBuiltInEnglish) {
  // A German locale with blank texts cannot be mistaken for the built-in copy, so the fallback
  // checks below would notice if the poisoned state's own content were returned.
  NativeCopyState state(NativeCopySnapshot{"de_DE", NativeShellTranslations{}});
  state.poison_for_test();

  const auto snapshot = snapshot_native_copy(state);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "Native translation state is unavailable");
  // Replacing is refused too: a new copy does not bring a poisoned state back into use.
  const auto replaced = replace_native_copy(state, NativeCopySnapshot{"fr_FR", {}});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Native translation state is unavailable");

  const NativeCopySnapshot built_in{"en_US", load_bundled_native_catalog()};
  EXPECT_EQ(native_translations_or_default(&state), built_in);
  EXPECT_EQ(native_translations_or_default(nullptr), built_in);
}

// The two copies differ in locale and in texts from separate groups, so a snapshot taken halfway
// through a swap would match neither. The writer alternates them, French on even rounds and
// English on odd ones, while this thread keeps reading until `done` is set.
TEST(NativeCopyState, SnapshotsDuringReplacementSeeOneWholeCopy) {
  NativeShellTranslations english = load_bundled_native_catalog();
  NativeShellTranslations other;
  other.tray.open = "B";
  other.dialogs.exportLogsWriteFailedBody = "B";
  NativeCopyState state(NativeCopySnapshot{"en_US", english});

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      const bool even = i % 2 == 0;
      ASSERT_TRUE(
          replace_native_copy(state, even ? NativeCopySnapshot{"fr_FR", other} : NativeCopySnapshot{"en_US", english}));
    }
    done = true;
  });
  int mixed = 0;
  while (!done) {
    const auto snapshot = snapshot_native_copy(state);
    ASSERT_TRUE(snapshot);
    // The locale is compared together with the texts: French texts under `en_US` would count as
    // mixed even though each half is whole.
    const bool is_english = snapshot->locale == "en_US" && snapshot->translations == english;
    const bool is_other = snapshot->locale == "fr_FR" && snapshot->translations == other;
    if (!is_english && !is_other) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace tessaran::i18n
