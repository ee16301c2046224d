/*
 * Checks the reader that fills the catalogue's structs from JSON text under the guidance of a
 * shape describing each record. The first test feeds it broken and unusual input and compares the
 * message and, for some rows, the line and column. The second shows that records written as
 * objects or as arrays yield equal values, and the last fixes how an error is printed. The bundled
 * catalogue serves as the sound document from which some of the broken ones are cut.
 */
#include <string>

#include <gtest/gtest.h>

#include "copy_json.h"
#include "i18n/bundled_catalog.h"
#include "i18n/catalog_text_reader.h"

namespace tessaran::i18n {
namespace {

// The message lists the keys in the order the struct declares them, so a member added or moved
// there must be changed here too.
constexpr const char* kShellKeys =
    "one of `menus`, `tray`, `recentDownloads`, `sync`, `notifications`, `contextMenus`, `windows`, `dialogs`";

struct ErrorCase {
  const char* name;
  // Selects both the rules for reading and, in the loop below, the member that receives the
  // result.
  const CopyRecordShape* shape;
  std::string input;
  std::string message;
  std::size_t line = 0;  // 0: not checked
  std::size_t column = 0;
};

// Builds the inside of a JSON array without its brackets. strings(3) gives "a","a","a", and first
// replaces only the first element.
std::string strings(int count, std::string_view first = "\"a\"") {
  std::string out;
  for (int i = 0; i < count; ++i) out += i == 0 ? std::string(first) : ",\"a\"";
  return out;
}

TEST(CatalogTextReader, ErrorMessagesAndPlaces) {
  const std::string catalog(bundled_native_catalog_text());
  const auto shell = read_native_catalog(catalog);
  ASSERT_TRUE(shell);
  std::string without_tray_and_dialogs;
  {
    // Two keys are removed so that the order of reporting can be seen: tray is declared before
    // dialogs, and the error names tray alone.
    auto doc = testing::record_to_json(kNativeShellTranslationsShape, &*shell);
    doc.erase("tray");
    doc.erase("dialogs");
    without_tray_and_dialogs = doc.dump();
  }
  std::string without_quit;
  {
    // The key removed lies two levels down, at menus.app.quit, yet the expected message gives only
    // quit, without the path to it.
    auto doc = testing::record_to_json(kNativeShellTranslationsShape, &*shell);
    doc["menus"]["app"].erase("quit");
    without_quit = doc.dump();
  }

  // Columns start at 1 and point at the last character the reader took in. In {"nativ": 1} the
  // key's closing quote is column 8, so the key is refused before its value is read. The
  // six-element array for the five-member tray fails at column 22: five elements and their commas
  // end at column 21, and the sixth element opens at 22. An empty message marks input that must be
  // accepted, such as a key spelled with an escape.
  const ErrorCase cases[] = {
      {"empty object names the first member", &kNativeShellTranslationsShape, "{}", "missing field `menus`", 1, 2},
      {"first missing in declaration order", &kNativeShellTranslationsShape, without_tray_and_dialogs,
       "missing field `tray`"},
      {"nested error names only the inner key", &kNativeShellTranslationsShape, without_quit, "missing field `quit`"},
      {"document takes only native", &kNativeCatalogDocumentShape, "{\"nativ\": 1}",
       "unknown field `nativ`, expected `native`", 1, 8},
      {"two-key list", &kNativeSyncCopyShape, "{\"title\": 1}",
       "unknown field `title`, expected `folders` or `status`"},
      {"keys are case-sensitive", &kNativeShellTranslationsShape, "{\"Menus\": {}}",
       std::string("unknown field `Menus`, expected ") + kShellKeys},
      {"unknown key fails before its malformed value", &kNativeTrayCopyShape, "{\"x\": ]",
       "unknown field `x`, "
       "expected one of `open`, `preferences`, `checkForUpdates`, `sendFeedback`, `quit`"},
      {"repeated key fails before its value", &kNativeShellTranslationsShape, "{\"menus\": {}, \"menus\": ]}",
       "missing field `app`"},
      {"repeated text key", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\": \"a\", \"openInNewTab\": ]}",
       "duplicate field `openInNewTab`", 1, 36},
      {"escaped key matches", &kNativeLinkContextMenuCopyShape, "{\"open\\u0049nNewTab\": \"\"}", ""},
      {"empty array", &kNativeShellTranslationsShape, "[]",
       "invalid length 0, expected struct NativeShellTranslations with 8 elements", 1, 2},
      {"short array", &kNativeTabContextMenuCopyShape, "[" + strings(19) + "]",
       "invalid length 19, expected struct NativeTabContextMenuCopy with 20 elements"},
      {"one-member array text", &kNativeLinkContextMenuCopyShape, "[]",
       "invalid length 0, expected struct NativeLinkContextMenuCopy with 1 element"},
      {"long array", &kNativeTrayCopyShape, "[" + strings(6) + "]", "trailing characters", 1, 22},
      {"comma before the end of a full array", &kNativeLinkContextMenuCopyShape, "[\"a\",]", "trailing comma"},
      {"comma before the end of an object", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\": \"a\",}",
       "trailing comma"},
      {"null for a record", &kNativeDialogsCopyShape, "null", "invalid type: null, expected struct NativeDialogsCopy"},
      {"boolean for a record", &kNativeMenusCopyShape, "true",
       "invalid type: boolean `true`, expected struct NativeMenusCopy"},
      {"string for a record", &kNativeMenusCopyShape, "\"x\\\"y\"",
       "invalid type: string \"x\\\"y\", expected struct NativeMenusCopy"},
      {"number for a text", &kNativeLinkContextMenuCopyShape, "[-5]", "invalid type: integer `-5`, expected a string"},
      {"float for a text", &kNativeLinkContextMenuCopyShape, "[1.5e0]",
       "invalid type: floating point `1.5`, expected a string"},
      {"array for a text", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\": [1]}",
       "invalid type: sequence, expected a string"},
      {"object for a text", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\": {}}",
       "invalid type: map, expected a string"},
      {"nothing at all", &kNativeTrayCopyShape, "  \n ", "EOF while parsing a value", 2, 1},
      {"cut short", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\": \"a\"", "EOF while parsing an object"},
      {"trailing text", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\": \"a\"} x", "trailing characters", 1, 23},
      {"key must be a string", &kNativeLinkContextMenuCopyShape, "{openInNewTab: 1}", "key must be a string"},
      {"missing colon", &kNativeLinkContextMenuCopyShape, "{\"openInNewTab\" \"a\"}", "expected `:`"},
      {"raw control character in a text", &kNativeLinkContextMenuCopyShape, "[\"a\tb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"bad escape", &kNativeLinkContextMenuCopyShape, "[\"\\q\"]", "invalid escape"},
      {"ill-formed UTF-8 in a text", &kNativeLinkContextMenuCopyShape, "[\"a\xC3(\"]", "invalid unicode code point", 1,
       4},
      {"overlong UTF-8", &kNativeLinkContextMenuCopyShape, "[\"\xC0\xAF\"]", "invalid unicode code point"},
      {"UTF-8 surrogate", &kNativeLinkContextMenuCopyShape, "[\"\xED\xA0\x80\"]", "invalid unicode code point"},
      {"UTF-8 cut short", &kNativeLinkContextMenuCopyShape, "[\"\xE2\x82", "invalid unicode code point"},
      {"four-byte UTF-8", &kNativeLinkContextMenuCopyShape, "[\"\xF0\x9F\x98\x80\"]", ""},
      {"bad literal", &kNativeLinkContextMenuCopyShape, "[nul]", "expected ident"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row reads into the matching member of a whole document.
    NativeCatalogDocument document;
    // The target is an untyped pointer, so the compiler cannot check that it fits the shape. The
    // whole document is the default, native replaces it for every other shape, and the lines after
    // that narrow it to a nested member. A row with a new shape needs its own line here, or the
    // reader would write through a pointer to the wrong type.
    void* target = &document;
    if (row.shape != &kNativeCatalogDocumentShape) target = &document.native;
    if (row.shape == &kNativeMenusCopyShape) target = &document.native.menus;
    if (row.shape == &kNativeTrayCopyShape) target = &document.native.tray;
    if (row.shape == &kNativeSyncCopyShape) target = &document.native.sync;
    if (row.shape == &kNativeDialogsCopyShape) target = &document.native.dialogs;
    if (row.shape == &kNativeTabContextMenuCopyShape) target = &document.native.contextMenus.tab;
    if (row.shape == &kNativeLinkContextMenuCopyShape) target = &document.native.contextMenus.link;
    const auto read = read_catalog_text_into(row.input, *row.shape, target);
    if (row.message.empty()) {
      EXPECT_TRUE(read) << read.error().diagnostic();
      // A row that must succeed has no error to compare, so the checks below are left out for it.
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, row.message);
    // Lines are counted from 1, which leaves 0 free to mean that a row does not fix the place.
    if (row.line != 0) {
      EXPECT_EQ(read.error().line, row.line);
      EXPECT_EQ(read.error().column, row.column);
    }
  }
}

// The object form gives its members out of declaration order, link before tab and the colours
// first, so values must be matched by key. In the array form position decides: N is the twelfth
// element and R the twentieth, for newTab and reopen. The raw string literals pass the backslashes
// on to the reader, which has to decode them itself.
TEST(CatalogTextReader, MixedFormsAndEscapesReadLikeTheObjectForm) {
  const auto from_object = read_catalog_text<NativeContextMenusCopy>(
      R"({"link": {"openInNewTab": "Open \"link\" \u2014 \ud83d\ude00"}, "tab": )"
      R"({"colorOrange": "", "colorYellow": "", "colorGreen": "", "colorBlue": "", "colorPurple": "",)"
      R"( "colorPink": "", "colorAutomatic": "", "colorMenu": "", "showProjectName": "", "resetName": "",)"
      R"( "rename": "", "newTab": "N", "duplicate": "", "reload": "", "copyUrl": "", "openInBrowser": "",)"
      R"( "closeTab": "", "closeOthers": "", "closeRight": "", "reopen": "R"}})");
  ASSERT_TRUE(from_object) << from_object.error().diagnostic();
  EXPECT_EQ(from_object->link.openInNewTab, "Open \"link\" \xE2\x80\x94 \xF0\x9F\x98\x80");
  EXPECT_EQ(from_object->tab.newTab, "N");

  // An outer array holds an array for tab and an object for link, so the form is chosen anew for
  // each record.
  const auto from_array = read_catalog_text<NativeContextMenusCopy>(
      R"([["", "", "", "", "", "", "", "", "", "", "", "N", "", "", "", "", "", "", "", "R"],)"
      R"( {"openInNewTab": "Open \"link\" \u2014 \ud83d\ude00"}])");
  ASSERT_TRUE(from_array) << from_array.error().diagnostic();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(CatalogTextReader, ErrorDiagnosticQuotesTheMessage) {
  // The quote inside the message must come out escaped, since the printed form puts the whole
  // message in quotes.
  const CatalogReadError error{"unknown field `a\"b`, expected `native`", 3, 14};
  EXPECT_EQ(error.diagnostic(), "Error(\"unknown field `a\\\"b`, expected `native`\", line: 3, column: 14)");
}

}  // namespace
}  // namespace tessaran::i18n
