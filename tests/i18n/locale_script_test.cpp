/*
 * Checks which locale ids are accepted and what the injected locale script does once it runs in a
 * page. The plain cases call the C++ functions directly. The fixture writes a small Node harness
 * into a temporary folder; `run` adds the generated script and a JSON description of the page,
 * starts Node and parses the one JSON object it prints. The expectations thus rest on the script's
 * effects and not on its wording. These cases are skipped where `node` cannot be run.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "locale/supported_locales.h"
#include "missing_tool.h"
#include "temp_home.h"

namespace tessaran::locale {
namespace {

TEST(SupportedLocales, OnlyExactIdsPass) {
  for (const auto id : kSupportedLocales) {
    EXPECT_TRUE(check_native_locale(id)) << id;
  }
  // Near misses of supported ids: a hyphen, wrong case, no region, stray spaces, nothing at all,
  // an unlisted region. None is corrected to the id it resembles.
  for (const char* id : {"en-US", "en_us", "EN_US", "en", "en_US ", " en_US", "", "en_GB", "tl_ph"}) {
    SCOPED_TRACE(id);
    const auto checked = check_native_locale(id);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "The native locale is unsupported or noncanonical");
    // The script builder refuses the same ids with the same words, so an id that fails the check
    // yields no script.
    const auto script = locale_injection_script(id, LocaleApplyMode::Live);
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), "The native locale is unsupported or noncanonical");
  }
  // The length is given so that the view holds six bytes, `en_US` and a NUL. As a plain C string
  // it would end at the NUL and pass as `en_US`.
  EXPECT_FALSE(check_native_locale(std::string_view("en_US\0", 6)));
}

TEST(SupportedLocales, EncodeLocaleLiteralReplacesOnlyTheQuotedPlaceholder) {
  // The quotes belong to what is replaced, and the new literal brings its own. The bare
  // `__LOCALE__` in the third call therefore stays as it is.
  const auto filled = encode_locale_literal(R"(a("__LOCALE__"); b("__LOCALE__"); c(__LOCALE__);)", "tl_PH");
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled, R"(a("tl_PH"); b("tl_PH"); c(__LOCALE__);)");
  EXPECT_EQ(*encode_locale_literal("no placeholder", "en_US"), "no placeholder");
  EXPECT_FALSE(encode_locale_literal("\"__LOCALE__\"", "xx_XX"));
}

// Runs the real page script in Node against a scripted page.
class LocalePageScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version > /dev/null 2>&1") != 0) TESSARAN_SKIP_MISSING_TOOL("node is not installed");
    // The fields of the page description choose how the fake `window` behaves: `storageThrows`
    // makes saving fail, `existing` puts a bridge object there beforehand, and `applyLocale` adds
    // a callback that succeeds, throws or rejects. The script gets that `window` as its global
    // object. `uncaught` collects exceptions that escape it and promise rejections nobody handled.
    // Since rejections surface later, the result is printed after 20 ms.
    std::ofstream(dir_.path() / "harness.js") << R"js(
const fs = require("fs");
const vm = require("vm");
const script = fs.readFileSync(process.argv[2], "utf8");
const page = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const result = { stored: null, applied: [], uncaught: [] };
process.on("unhandledRejection", (e) => result.uncaught.push(String(e)));
const window = {
  location: { pathname: page.pathname },
  localStorage: {
    setItem(key, value) {
      if (page.storageThrows) throw new Error("quota");
      result.stored = [key, value];
    },
  },
};
window.window = window;
if (page.existing) {
  window.__tessaranDesktopLocale = { requestChange() { return true; } };
}
if (page.applyLocale) {
  window.__tessaranDesktopLocale = window.__tessaranDesktopLocale || {};
  window.__tessaranDesktopLocale.applyLocale = function (locale) {
    result.applied.push(locale);
    if (page.applyLocale === "throw") throw new Error("apply failed");
    if (page.applyLocale === "reject") return Promise.reject(new Error("apply rejected"));
    return undefined;
  };
}
try {
  vm.runInNewContext(script, window);
} catch (e) {
  result.uncaught.push(String(e));
}
setTimeout(() => {
  const bridge = window.__tessaranDesktopLocale;
  result.locale = bridge ? bridge.locale : null;
  result.keptRequestChange = !!(bridge && typeof bridge.requestChange === "function");
  process.stdout.write(JSON.stringify(result));
}, 20);
)js";
  }

  nlohmann::json run(std::string_view locale, LocaleApplyMode mode, const nlohmann::json& page) {
    const auto script = locale_injection_script(locale, mode);
    EXPECT_TRUE(script);
    // The unnamed stream is closed at the end of the statement, so the whole script is on disk
    // before Node starts. The same holds for the page file.
    std::ofstream(dir_.path() / "script.js") << *script;
    std::ofstream(dir_.path() / "page.json") << page.dump();
    const std::string command = "node " + (dir_.path() / "harness.js").string() + " " +
                                (dir_.path() / "script.js").string() + " " + (dir_.path() / "page.json").string();
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char buffer[4096];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // `pclose` waits for Node and gives its exit status. It comes after the loop has read the
    // output to its end.
    EXPECT_EQ(pclose(pipe), 0) << output;
    return nlohmann::json::parse(output);
  }

  testing::TempDir dir_;
};

TEST_F(LocalePageScript, PathPrefixDecidesOnlyAtPageLoad) {
  struct Case {
    const char* pathname;
    LocaleApplyMode mode;
    const char* shown;
  };
  // `run` is given `fr_FR` throughout, so that result means the path was ignored. `/idn` shows
  // that a prefix need not be the language code, and `/ES` that case counts. `constructor` is a
  // name JavaScript objects inherit, so it must not pass for a known prefix.
  const Case cases[] = {
      {"/es/projects", LocaleApplyMode::PageLoad, "es_ES"},
      {"/idn", LocaleApplyMode::PageLoad, "id_ID"},
      {"/en/projects", LocaleApplyMode::PageLoad, "fr_FR"},
      {"/ES/projects", LocaleApplyMode::PageLoad, "fr_FR"},
      {"/", LocaleApplyMode::PageLoad, "fr_FR"},
      {"/constructor", LocaleApplyMode::PageLoad, "fr_FR"},
      {"/es/projects", LocaleApplyMode::Live, "fr_FR"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(std::string(row.pathname) + (row.mode == LocaleApplyMode::Live ? " live" : " page-load"));
    const auto result = run("fr_FR", row.mode, {{"pathname", row.pathname}, {"applyLocale", "ok"}});
    EXPECT_EQ(result["stored"], nlohmann::json::array({"tessaran.desktop.locale", row.shown}));
    EXPECT_EQ(result["locale"], row.shown);
    EXPECT_EQ(result["applied"], nlohmann::json::array({row.shown}));
    EXPECT_TRUE(result["uncaught"].empty());
  }
}

TEST_F(LocalePageScript, PageFailuresStayInThePage) {
  // `setItem` throws here, yet the locale must still be set on the bridge and passed to
  // `applyLocale`.
  const auto storage_fails =
      run("de_DE", LocaleApplyMode::Live, {{"pathname", "/"}, {"storageThrows", true}, {"applyLocale", "ok"}});
  EXPECT_EQ(storage_fails["locale"], "de_DE");
  EXPECT_EQ(storage_fails["applied"], nlohmann::json::array({"de_DE"}));

  // With neither a bridge nor a callback in the page, the script has to create the bridge object
  // itself for `locale` to be readable.
  const auto without_apply = run("de_DE", LocaleApplyMode::Live, {{"pathname", "/"}});
  EXPECT_EQ(without_apply["locale"], "de_DE");
  EXPECT_TRUE(without_apply["applied"].empty());

  // One failure is thrown during the call, the other arrives later as a rejected promise, so the
  // script has to deal with both kinds.
  for (const char* failure : {"throw", "reject"}) {
    SCOPED_TRACE(failure);
    const auto result = run("ja_JP", LocaleApplyMode::Live, {{"pathname", "/"}, {"applyLocale", failure}});
    EXPECT_EQ(result["applied"], nlohmann::json::array({"ja_JP"}));
    EXPECT_TRUE(result["uncaught"].empty()) << result.dump();
  }

  // The script must add `locale` to a bridge that is already there; putting a new object in its
  // place would lose `requestChange`.
  const auto kept = run("uk_UA", LocaleApplyMode::PageLoad, {{"pathname", "/"}, {"existing", true}});
  EXPECT_EQ(kept["locale"], "uk_UA");
  EXPECT_TRUE(kept["keptRequestChange"]);
}

}  // namespace
}  // namespace tessaran::locale
