/*
 * Checks how an already parsed JSON value becomes a copy record, and the exact words of the error
 * when it cannot. Most cases start from `full_copy`, a valid value made from the built-in catalog,
 * change it in a few places and pass it to `read_copy_record`. `nlohmann::json` keeps object keys
 * sorted by their bytes, so which of several errors is reported depends on that order, not on the
 * order of writing. A record may also come as an array, whose elements are matched to the fields
 * by position.
 */
#include <string>

#include <gtest/gtest.h>

#include "copy_json.h"
#include "i18n/bundled_catalog.h"
#include "i18n/copy_dom_reader.h"

namespace tessaran::i18n {
namespace {

using nlohmann::json;

// The tail of the message for an unknown top-level key; the rows put the offending key in front of
// it. Its eight names are the eight elements that the empty-array row asks for.
constexpr const char* kShellKeys =
    "one of `menus`, `tray`, `recentDownloads`, `sync`, `notifications`, `contextMenus`, `windows`, `dialogs`";
// Names the tab group's keys in declaration order, colours first. This is neither the catalog
// file's order, which begins with `newTab`, nor the sorted order of the parsed object.
constexpr const char* kTabKeys =
    "one of `colorOrange`, `colorYellow`, `colorGreen`, `colorBlue`, `colorPurple`, `colorPink`, `colorAutomatic`, "
    "`colorMenu`, `showProjectName`, `resetName`, `rename`, `newTab`, `duplicate`, `reload`, `copyUrl`, "
    "`openInBrowser`, `closeTab`, `closeOthers`, `closeRight`, `reopen`";

// Builds a new value on each call, so a case can edit its copy without affecting the others.
json full_copy() { return testing::copy_to_json(load_bundled_native_catalog()); }

// Every element is a valid text, so an array made here can be wrong in its length alone until a
// case alters it.
json strings(std::size_t count) { return json(std::vector<std::string>(count, "a")); }

TEST(CopyDomReader, DescribesEveryKindOfValue) {
  // The numbers are parsed from text because the parser stores 5 as unsigned and -5 as signed, and
  // both must read as `integer`. 2.0 stays a floating-point value and keeps its decimal part. In
  // strings the quote, backslash and line feed are escaped, which keeps the message on one line.
  const std::pair<json, std::string> rows[] = {
      {json(nullptr), "null"},
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json::parse("5"), "integer `5`"},
      {json::parse("-5"), "integer `-5`"},
      {json::parse("1.5"), "floating point `1.5`"},
      {json::parse("2.0"), "floating point `2.0`"},
      {json::parse("1e300"), "floating point `1e+300`"},
      {json("say \"hi\"\\\n"), "string \"say \\\"hi\\\"\\\\\\n\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, words] : rows) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(describe_json_value(value), words);
  }
}

TEST(CopyDomReader, ErrorMessages) {
  struct Case {
    const char* name;
    json copy;
    std::string message;
  };
  // Applies one edit to a fresh valid copy, so whatever error comes back is due to that edit.
  auto with = [](auto edit) {
    json copy = full_copy();
    edit(copy);
    return copy;
  };
  const Case cases[] = {
      {"null", json(nullptr), "invalid type: null, expected struct NativeShellTranslations"},
      {"number", json(5), "invalid type: integer `5`, expected struct NativeShellTranslations"},
      {"string", json("fr"), "invalid type: string \"fr\", expected struct NativeShellTranslations"},
      {"empty object", json::object(), "missing field `menus`"},
      {"empty array", json::array(), "invalid length 0, expected struct NativeShellTranslations with 8 elements"},
      {"document wrapper", json{{"native", full_copy()}},
       std::string("unknown field `native`, expected ") + kShellKeys},
      {"case matters", with([](json& c) {
         // Renaming the key leaves `contextMenus` missing as well. The unknown key is the one
         // reported, because absent fields are looked for after the present keys have been read.
         c["ContextMenus"] = c["contextMenus"];
         c.erase("contextMenus");
       }),
       std::string("unknown field `ContextMenus`, expected ") + kShellKeys},
      {"one-key list", with([](json& c) { c["contextMenus"]["link"]["title"] = "x"; }),
       "unknown field `title`, expected `openInNewTab`"},
      {"two-key list", with([](json& c) { c["contextMenus"]["title"] = "x"; }),
       "unknown field `title`, expected `tab` or `link`"},
      {"sync two-key list", with([](json& c) { c["sync"]["title"] = "x"; }),
       "unknown field `title`, expected `folders` or `status`"},
      {"tab group short array", with([](json& c) { c["contextMenus"]["tab"] = strings(19); }),
       "invalid length 19, expected struct NativeTabContextMenuCopy with 20 elements"},
      {"tab group long array", with([](json& c) {
         // The 21st element is a number, yet the error is about the length: elements beyond the
         // twenty fields are counted, not checked for their type.
         auto a = strings(20);
         a.push_back(5);
         c["contextMenus"]["tab"] = a;
       }),
       "invalid length 21, expected fewer elements in array"},
      {"error inside an element wins over the length", with([](json& c) {
         // This array is both too short and wrong at index 0. Elements are read in order, so the
         // bad one is met before the array runs out after five.
         auto a = strings(5);
         a[0] = 5;
         c["contextMenus"]["tab"] = a;
       }),
       "invalid type: integer `5`, expected a string"},
      {"one-member array text", with([](json& c) { c["contextMenus"]["link"] = json::array(); }),
       "invalid length 0, expected struct NativeLinkContextMenuCopy with 1 element"},
      {"first missing in declaration order", with([](json& c) {
         // `rename` is declared 11th and `reopen` 20th, so the error names `rename` and says
         // nothing of the second gap.
         c["contextMenus"]["tab"].erase("rename");
         c["contextMenus"]["tab"].erase("reopen");
       }),
       "missing field `rename`"},
      {"byte order decides the first bad value", with([](json& c) {
         // In byte order `closeTab` comes before `reload`, so the number is reported. Declaration
         // order has `reload` first and would have given `null` instead.
         c["contextMenus"]["tab"]["closeTab"] = 5;
         c["contextMenus"]["tab"]["reload"] = nullptr;
       }),
       "invalid type: integer `5`, expected a string"},
      {"upper-case unknown key sorts first", with([](json& c) {
         // Upper-case letters have lower byte values than lower-case ones, so `Reload` is met
         // before `closeTab` and its error comes first.
         c["contextMenus"]["tab"]["Reload"] = "x";
         c["contextMenus"]["tab"]["closeTab"] = 5;
       }),
       std::string("unknown field `Reload`, expected ") + kTabKeys},
      {"present keys are read before absent ones are looked for", json{{"windows", 5}},
       "invalid type: integer `5`, expected struct NativeWindowsCopy"},
      {"null record", with([](json& c) { c["dialogs"] = nullptr; }),
       "invalid type: null, expected struct NativeDialogsCopy"},
      {"nested error names only the inner key", with([](json& c) { c["menus"]["app"].erase("quit"); }),
       "missing field `quit`"},
      {"text as an object", with([](json& c) { c["tray"]["open"] = json::object(); }),
       "invalid type: map, expected a string"},
      {"text as a float", with([](json& c) { c["tray"]["open"] = 1.5; }),
       "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto read = read_copy_record<NativeShellTranslations>(row.copy);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.message);
  }
}

TEST(CopyDomReader, AcceptsAnyKeyOrderMixedFormsAndEmptyTexts) {
  const NativeShellTranslations built_in = load_bundled_native_catalog();
  // Written in the catalog file's order, tab group included.
  const auto catalog_ordered = read_copy_record<NativeShellTranslations>(
      json::parse(testing::record_to_json(kNativeShellTranslationsShape, &built_in).dump()));
  ASSERT_TRUE(catalog_ordered) << catalog_ordered.error();
  EXPECT_EQ(*catalog_ordered, built_in);

  json copy = full_copy();
  json tab = json::array();
  // Follows the shape's field order, since an element of an array is known by its position alone.
  // The group then goes into an outer array as `tab`, followed by `link`, itself a one-element
  // array, so array forms are nested inside an object.
  for (const auto& field : kNativeTabContextMenuCopyShape.fields) tab.push_back(copy["contextMenus"]["tab"][field.key]);
  copy["contextMenus"] = json::array({tab, json::array({" spaced  "})});
  // Blanks all six plural forms. An empty text counts as present, so the read succeeds and the
  // group equals a default-constructed one.
  for (const auto form : {"zero", "one", "two", "few", "many", "other"}) copy["sync"]["status"]["attention"][form] = "";
  const auto mixed = read_copy_record<NativeShellTranslations>(copy);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->contextMenus.tab, built_in.contextMenus.tab);
  // Spaces around a text are part of it and are kept.
  EXPECT_EQ(mixed->contextMenus.link.openInNewTab, " spaced  ");
  EXPECT_EQ(mixed->sync.status.attention, NativeCardinalForms{});
}

TEST(CopyDomReader, TabGroupArrayFollowsDeclarationOrder) {
  json copy = full_copy();
  json tab = json::array();
  // Gives each position its own text, so a shift by a single place would show. Index 0 holds `t1`
  // for `colorOrange`, and eleven fields come before `newTab`, which therefore gets `t12`.
  for (int i = 0; i < 20; ++i) tab.push_back("t" + std::to_string(i + 1));
  copy["contextMenus"]["tab"] = tab;
  const auto read = read_copy_record<NativeShellTranslations>(copy);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->contextMenus.tab.colorOrange, "t1");
  EXPECT_EQ(read->contextMenus.tab.newTab, "t12");
  EXPECT_EQ(read->contextMenus.tab.reopen, "t20");
}

}  // namespace
}  // namespace tessaran::i18n
