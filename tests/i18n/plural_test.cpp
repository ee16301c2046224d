/*
 * Checks how a count and a locale id select a plural category, and how that category then picks
 * one of six stored texts. Expected letters in a table are compared with the selector's answers
 * for the supported locales. Later tests cover spellings of the id and the fallback to the other
 * form.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "i18n/plural.h"
#include "locale/supported_locales.h"

namespace tessaran::i18n {
namespace {

// Categories for counts 0, 1, 2, 3, 4, 5, 11, 12, 21, 22, 101, 111, 1000000, 1000001, 2000000.
constexpr std::uint64_t kCounts[] = {0, 1, 2, 3, 4, 5, 11, 12, 21, 22, 101, 111, 1000000, 1000001, 2000000};

struct Row {
  const char* locale;
  // Position i belongs to kCounts[i], so a string needs 15 letters, and a new count needs a new
  // letter in every row. At 21, for example, pl_PL has m where ru_RU has o.
  const char* categories;  // one letter per count: o(ne) f(ew) m(any) . (other)
};

constexpr Row kTable[] = {
    {"en_US", ".o............."}, {"de_DE", ".o............."}, {"nl_NL", ".o............."},
    {"sv_SE", ".o............."}, {"fi_FI", ".o............."}, {"da_DK", ".o............."},
    {"tr_TR", ".o............."}, {"nb_NO", ".o............."}, {"hi_IN", "oo............."},
    {"es_ES", ".o..........m.m"}, {"it_IT", ".o..........m.m"}, {"fr_FR", "oo..........m.m"},
    {"pt_BR", "oo..........m.m"}, {"cs_CZ", ".offf.........."}, {"pl_PL", "mofffmmmmfmmmmm"},
    {"ru_RU", "mofffmmmofommom"}, {"uk_UA", "mofffmmmofommom"}, {"ja_JP", "..............."},
    {"ko_KR", "..............."}, {"zh_CN", "..............."}, {"zh_HK", "..............."},
    {"id_ID", "..............."}, {"vi_VN", "..............."}, {"th_TH", "..............."},
    {"ms_MY", "..............."}, {"tl_PH", "..............."},
};

CardinalCategory from_letter(char c) {
  switch (c) {
    case 'o':
      return CardinalCategory::One;
    case 'f':
      return CardinalCategory::Few;
    case 'm':
      return CardinalCategory::Many;
    default:
      return CardinalCategory::Other;
  }
}

TEST(PluralSelection, EverySupportedLocale) {
  // Equal sizes catch a row left behind after its locale is dropped; the lookup below catches a
  // locale that has no row.
  ASSERT_EQ(std::size(kTable), locale::kSupportedLocales.size());
  for (const auto supported : locale::kSupportedLocales) {
    const Row* row = nullptr;
    for (const auto& candidate : kTable) {
      if (candidate.locale == supported) row = &candidate;
    }
    ASSERT_NE(row, nullptr) << supported;
    for (std::size_t i = 0; i < std::size(kCounts); ++i) {
      SCOPED_TRACE(std::string(supported) + " count " + std::to_string(kCounts[i]));
      EXPECT_EQ(cardinal_category_name(cardinal_category(supported, kCounts[i])),
                cardinal_category_name(from_letter(row->categories[i])));
    }
  }
}

TEST(PluralSelection, LocaleIdForms) {
  EXPECT_EQ(cardinal_category("pt-BR", 0), CardinalCategory::One);
  EXPECT_EQ(cardinal_category("pt_PT", 0), CardinalCategory::Other) << "pt-PT has rules of its own";
  EXPECT_EQ(cardinal_category("EN_us", 1), CardinalCategory::One);
  EXPECT_EQ(cardinal_category("nn", 1), CardinalCategory::One) << "through its parent no";
  EXPECT_EQ(cardinal_category("sr_Latn_RS", 1), CardinalCategory::Other) << "no rules compiled in: root";
  EXPECT_EQ(cardinal_category("fr_FR_x_private", 0), CardinalCategory::One);
  // The largest count is 18446744073709551615, which ends in 15, and Russian treats that as many.
  EXPECT_EQ(cardinal_category("ru_RU", std::numeric_limits<std::uint64_t>::max()), CardinalCategory::Many);
  // Count 2 is few in Polish, so Other for pl__PL, pl_PL_ and pl_P! shows that the id was refused
  // and not read as Polish.
  for (const char* malformed : {"pl__PL", "", "_", "p", "pl_PL_", "toolonglanguage", "pl_P!"}) {
    SCOPED_TRACE(malformed);
    EXPECT_EQ(cardinal_category(malformed, 2), CardinalCategory::Other);
  }
}

TEST(PluralSelection, EmptyChosenFormFallsBackToOther) {
  const NativeCardinalForms forms{"Z", "O", "T", "F", "", "Other"};
  EXPECT_EQ(select_cardinal_form("pl_PL", 5, forms), "Other");
  EXPECT_EQ(select_cardinal_form("pl_PL", 2, forms), "F");
  EXPECT_EQ(select_cardinal_form("fr_FR", 0, forms), "O");
  EXPECT_EQ(select_cardinal_form("pl__PL", 1, forms), "Other");
  // Addresses are compared, so an equal copy would fail. The forms must therefore outlive the
  // returned reference.
  EXPECT_EQ(&select_cardinal_form("ja_JP", 1, forms), &forms.other) << "the text is returned by reference";

  // When other is empty too, the empty text is the result; the fallback goes no further.
  const NativeCardinalForms only_empty{"", "", "", "", "", ""};
  EXPECT_EQ(select_cardinal_form("en_US", 1, only_empty), "");
}

}  // namespace
}  // namespace tessaran::i18n
