/*
 * Checks how a download's file name is built, from folding single letters up to the finished name.
 * Token values are put into a naming template, joined and cased, and the result is then cleaned,
 * shortened and given the identifier and extension. The later tests go through creation_file_name,
 * so they see these steps together, and the last one covers reading a convention from JSON. Shared
 * inputs are changed between checks within a test, so the order of the statements there matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/sync.h"

namespace tessaran::sync {
namespace {

TEST(NamingFoldTable, HasEveryFoldedLatinLetterInOrder) {
  EXPECT_EQ(kSlugFoldTable.size(), 488u);
  // Strictly less also rules out duplicates, so each letter has one entry. A change to the table
  // must update the count above.
  for (std::size_t i = 1; i < kSlugFoldTable.size(); ++i) {
    EXPECT_LT(kSlugFoldTable[i - 1].from, kSlugFoldTable[i].from) << i;
  }
}

TEST(NamingSlug, FoldsTrimsAndCollapses) {
  struct Case {
    std::string in;
    char kept;
    char replacement;
    std::string out;
  };
  // Other punctuation is dropped before runs of space collapse: "a - b" loses its hyphen and the
  // two spaces become one replacement, while "a-b" closes up to "ab". Letters without an entry in
  // the table, such as ß and Ł, vanish instead of being spelled out. Outer spaces are trimmed, but
  // outer underscores stay when they are the kept character.
  const Case cases[] = {
      {"Café au lait", '.', '-', "Cafe-au-lait"},
      {"  Hello   World  ", '.', '-', "Hello-World"},
      {"a-b", '.', '-', "ab"},
      {"a - b", '.', '-', "a-b"},
      {"file.name.png", '.', '-', "file.name.png"},
      {"Straße", '.', '-', "Strae"},
      {"Łódź", '.', '-', "odz"},
      {"ÀÅàåÇÑñÝýÿǍǎƠƯǰ", '.', '-', "AAaaCNnYyyAaOUj"},
      {"ḀẕẖẗẘẙẠỹ", '.', '-', "AzhtwyAy"},
      {"ÆæÐðØøÞþßĦıĲŁŒſǼǯ", '.', '-', ""},
      {"漢字かな", '.', '-', ""},
      {"a__b", '_', '_', "a_b"},
      {"a _ b", '_', '_', "a_b"},
      {"_x_", '_', '_', "_x_"},
      {"\fab", '.', '-', "-ab"},  // a form feed is not trimmed, it collapses
  };
  for (const Case& c : cases) EXPECT_EQ(slug_text(c.in, c.kept, c.replacement), c.out) << c.in;
}

TEST(NamingTemplate, SubstitutesJoinsAndCases) {
  const std::map<std::string, std::string> tokens = {
      {"tool", "GptImage-1"}, {"date", "2025-01-31"}, {"identifier", "aB_c"}};
  struct Case {
    std::string template_text;
    std::string separator;
    std::string naming_case;
    std::string out;
  };
  // Underscores in the template turn into the separator, runs shrink to one and the ends are
  // trimmed. An unknown token becomes empty, and token names are case-sensitive, so {Date} gives
  // nothing; an unclosed brace or {} stays as text. The identifier keeps its exact letters under
  // every case rule shown. Uppercasing may lengthen text, as ß becomes SS.
  const Case cases[] = {
      {"x{foo}y", "_", "lowercase", "xy"},
      {"a{b", "_", "none", "a{b"},
      {"{}", "_", "none", "{}"},
      {"_{tool}__{date}_", "-", "none", "GptImage-1-2025-01-31"},
      {"my_{identifier}_x", "-", "uppercase", "MY-aB_c-X"},
      {"my_{identifier}_x", "-", "UPPERCASE", "MY-aB_c-X"},
      {"{Date}{date}", "-", "none", "2025-01-31"},
      {"Camel_Case", "", "camel", "CamelCase"},
      {"my file.name", " ", "title_case", "My File.Name"},
      {"-abc_def", " ", "title_case", "-abc Def"},
      {"STRASSE_ǅ", "-", "lowercase", "strasse-ǆ"},
      {"straße", "-", "uppercase", "STRASSE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_name_template(c.template_text, tokens, c.separator, c.naming_case), c.out) << c.template_text;
  }
  EXPECT_EQ(render_name_template("{identifier}", {{"identifier", ""}}, "_", "none"), "");
  // The limit counts characters, not bytes, and a text shorter than the limit comes back whole.
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("é", 0), "");
}

// The default separator and case are the same ones the JSON reader falls back to.
NamingConvention convention(std::string template_text, std::string separator = "_",
                            std::string naming_case = "lowercase") {
  NamingConvention c;
  c.template_text = std::move(template_text);
  c.separator = std::move(separator);
  c.naming_case = std::move(naming_case);
  return c;
}

TEST(NamingFileName, BuildsNamesFromTheConvention) {
  FileNameInputs in;
  in.identifier = "k3J9";
  in.tool = "Gpt-Image 1";
  in.created_at = 1'738'281'600;  // 2025-01-31T00:00:00Z
  in.sequence = 7;
  in.aspect = "16:9";
  // The entry flagged true fills {status}; the others are slugged and joined for {tags}.
  in.tags = {{"Approved", true}, {"Red Car", false}, {"blue", false}};

  EXPECT_EQ(creation_file_name(default_naming_convention(), in, "k3J9", "png"), "k3J9.png");
  // Neighbouring tokens get a separator even when the template has none. The tool loses its
  // hyphen, its space becomes one, and it is lowercased: gptimage-1. As the template does not use
  // the identifier, it follows after two underscores, with its case untouched.
  EXPECT_EQ(creation_file_name(convention("{date}{tool}", "-"), in, "k3J9", "png"), "2025-01-31-gptimage-1__k3J9.png");
  // The template already holds the identifier, so it is not appended again. The sequence is padded
  // to four digits; 12345 below shows that longer ones are not cut.
  EXPECT_EQ(creation_file_name(convention("{identifier}_{sequence}"), in, "k3J9", "mp4"), "k3J9_0007.mp4");
  EXPECT_EQ(creation_file_name(convention("{status}_{tags}", "+", "none"), in, "k3J9", ""),
            "Approved+Red-Car+blue__k3J9");
  EXPECT_EQ(creation_file_name(convention("{aspect}{date_short}", "_", "none"), in, "k3J9", "png"),
            "16x9_20250131__k3J9.png");
  in.sequence = 12345;
  in.dimensions = std::pair<std::uint32_t, std::uint32_t>{1920, 1080};
  EXPECT_EQ(creation_file_name(convention("IMG{sequence}{resolution}", "-", "none"), in, "k3J9", "png"),
            "IMG-12345-1920x1080__k3J9.png");
  in.created_at = -1;  // one second before 1970 falls on 1969-12-31
  EXPECT_EQ(creation_file_name(convention("{date}"), in, "k3J9", "png"), "1969-12-31__k3J9.png");

  // Only lowercase custom followed by a number is accepted as a custom field, so the other two
  // tokens come out empty.
  NamingConvention custom = convention("{custom1}{customX}{Custom2}", "-", "none");
  custom.custom_fields = {{"custom1", "Client A"}, {"customX", "Y"}, {"Custom2", "Z"}};
  EXPECT_EQ(creation_file_name(custom, in, "k3J9", "png"), "Client-A__k3J9.png");
}

TEST(NamingFileName, PromptBudgetAndLengthCaps) {
  FileNameInputs in;
  in.identifier = "ABCD1234";
  in.prompt = std::string(300, 'a');
  // "x" and the separator take 2 of 200: the prompt gets 198, the text is 200 long.
  const std::string name = creation_file_name(convention("x{prompt}"), in, "ABCD1234", "png");
  // The suffix __ABCD1234 takes 10 of the 200 characters, so the text is cut to 190: "x_" and 188
  // letters.
  EXPECT_EQ(name, "x_" + std::string(188, 'a') + "__ABCD1234.png");

  // The prompt budget never falls below 10.
  const std::string wide = creation_file_name(convention(std::string(195, 'b') + "{prompt}"), in, "ABCD1234", "");
  EXPECT_EQ(wide, std::string(190, 'b') + "__ABCD1234");
  // Here 195 letters, the separator and the minimum prompt of 10 make 206. With no identifier to
  // append, the cut is at 200 and leaves 4 letters of the prompt.
  const std::string budget = creation_file_name(convention(std::string(195, 'b') + "_{prompt}"), in, "", "");
  EXPECT_EQ(budget, std::string(195, 'b') + "_" + std::string(4, 'a'));

  // 150 two-byte characters: cut further so the partial and the numbered names fit 255 bytes.
  std::string literal;
  for (int i = 0; i < 150; ++i) literal += "é";
  const std::string capped = creation_file_name(convention(literal, "_", "none"), in, "k3J9", "png");
  ASSERT_TRUE(capped.ends_with("__k3J9.png"));
  EXPECT_TRUE(capped.starts_with("éé"));
  EXPECT_LE(partial_file_name(capped, "k3J9").size(), kMaxNameBytes);
  // Swapping the 4 bytes of .png for the 10 of " (999).png" must still fit, so the name has to
  // stay 6 bytes under the limit.
  EXPECT_LE(capped.size() - 4 + std::string(" (999).png").size(), kMaxNameBytes);
  EXPECT_GT(capped.size(), 230u);  // cut only as far as needed
}

TEST(NamingFileName, CleansForEveryFileSystem) {
  FileNameInputs in;
  struct Case {
    std::string template_text;
    std::string identifier;
    std::string out;
  };
  // Windows device names are matched in any case on the part before the first point, and get an
  // underscore in front. The suffix is counted in: con__k3 is no longer reserved, but
  // con.final__k3 still is. Runs of forbidden characters become one underscore, trailing points
  // and spaces go, and a name with nothing left becomes "_". The last literal is split because the
  // hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"", "con", "_con.png"},
      {"", "Con.final", "_Con.final.png"},
      {"", "com1", "_com1.png"},
      {"", "com0", "com0.png"},
      {"", "lpt10", "lpt10.png"},
      {"con.final", "k3", "_con.final__k3.png"},
      {"con", "k3", "con__k3.png"},
      {"abc. .", "", "abc.png"},
      {"...", "", "_.png"},
      {"a:b*c?d\x01|e", "", "a_b_c_d_e.png"},
      // Never hidden, never shown reversed.
      {"", ".hidden", "hidden.png"},
      {"", "\xE2\x80\xAEgnp.exe", "_gnp.exe.png"},
      {". .x", "k3", "x__k3.png"},
      {"a\xE2\x80\x8F"
       "b",
       "k3", "a_b__k3.png"},
  };
  for (const Case& c : cases) {
    in.identifier = c.identifier;
    EXPECT_EQ(creation_file_name(convention(c.template_text, "_", "none"), in, c.identifier, "png"), c.out)
        << c.template_text << " / " << c.identifier;
  }
  in.identifier = "cr1014x";
  in.prompt = "..";
  // Nothing of the prompt survives cleaning, so the suffix stands alone with its underscores. An
  // empty template gives the bare identifier instead.
  EXPECT_EQ(creation_file_name(convention("{prompt}"), in, "cr1014x", "png"), "__cr1014x.png");
}

TEST(NamingConventionParse, ReadsWhatItCanAndDefaultsTheRest) {
  struct Case {
    std::string body;
    std::string template_text;
    std::string separator;
    std::string naming_case;
    std::map<std::string, std::string> custom;
  };
  // A convention inside data is used first, otherwise the top-level one. One badly typed or
  // repeated field discards the whole config, so a separator of 5 loses the template too, while
  // null only resets its own field and an empty separator is kept. Custom values become text, with
  // true as 1 and false as empty; null and lists are skipped. A config given as a list is read by
  // position, and a fifth element voids it.
  const Case cases[] = {
      {R"({"data":{"naming_convention":{"config":{"template":"{date}"}}}})", "{date}", "_", "lowercase", {}},
      {R"({"data":[],"naming_convention":{"config":{"template":"t"}}})", "t", "_", "lowercase", {}},
      {R"({"data":{},"naming_convention":{"config":{"template":"t","other":1}}})", "t", "_", "lowercase", {}},
      {R"({"naming_convention":null})", "", "_", "lowercase", {}},
      {R"({"naming_convention":{"template":"t"}})", "", "_", "lowercase", {}},
      {R"({"naming_convention":{"config":{"template":"t","separator":5}}})", "", "_", "lowercase", {}},
      {R"({"naming_convention":{"config":{"template":"a","template":"b"}}})", "", "_", "lowercase", {}},
      {R"({"naming_convention":{"config":{"separator":"","naming_case":null}}})", "", "", "lowercase", {}},
      {R"({"naming_convention":{"config":{"separator":null}}})", "", "_", "lowercase", {}},
      {R"({"naming_convention":{"config":{"custom_fields":{"a":true,"b":false,"c":7,"d":null,"e":[],"f":1.5}}}})",
       "",
       "_",
       "lowercase",
       {{"a", "1"}, {"b", ""}, {"c", "7"}, {"f", "1.5"}}},
      {R"({"naming_convention":{"config":["t","-"]}})", "t", "-", "lowercase", {}},
      {R"({"naming_convention":{"config":["t","-",null,{},5]}})", "", "_", "lowercase", {}},
      {R"({"naming_convention":{"config":null}})", "", "_", "lowercase", {}},
      {R"([1,2])", "", "_", "lowercase", {}},
      {R"(not json)", "", "_", "lowercase", {}},
  };
  for (const Case& c : cases) {
    const NamingConvention parsed = parse_naming_convention_text(c.body);
    EXPECT_EQ(parsed.template_text, c.template_text) << c.body;
    EXPECT_EQ(parsed.separator, c.separator) << c.body;
    EXPECT_EQ(parsed.naming_case, c.naming_case) << c.body;
    EXPECT_EQ(parsed.custom_fields, c.custom) << c.body;
  }
}

}  // namespace
}  // namespace tessaran::sync
