// Every shipped catalog through the start-up check, plus what that check cannot see: a
// placeholder renamed or dropped, a plural category the native plural rules use but the
// catalog leaves out, a brand name translated, an empty text (which shows English).

import { describe, expect, it } from "vitest";
import { CATALOGS } from "./allCatalogs";
import type { CatalogTree, LocaleCatalogs } from "./catalogs";
import { checkCatalogs } from "./check";
import { ENGLISH, NAMESPACES, SUPPORTED_LOCALES } from "./locales";

// The plural categories of each language for whole counts as the native plural table
// has them, with CLDR's `many` of the Romance languages (millions) and of Czech
// (fractions), which i18next's plural rules also ask for.
const CATEGORIES: Record<string, readonly string[]> = {
  one_other: ["one", "other"],
  romance: ["one", "many", "other"],
  slavic: ["one", "few", "many", "other"],
  other: ["other"],
};
const LANGUAGE_CATEGORIES: Record<string, readonly string[]> = {
  de: CATEGORIES.one_other!, nl: CATEGORIES.one_other!, sv: CATEGORIES.one_other!, fi: CATEGORIES.one_other!,
  da: CATEGORIES.one_other!, tr: CATEGORIES.one_other!, nb: CATEGORIES.one_other!, hi: CATEGORIES.one_other!,
  es: CATEGORIES.romance!, it: CATEGORIES.romance!, fr: CATEGORIES.romance!, pt: CATEGORIES.romance!,
  cs: CATEGORIES.slavic!, pl: CATEGORIES.slavic!, ru: CATEGORIES.slavic!,
  ja: CATEGORIES.other!, ko: CATEGORIES.other!, zh: CATEGORIES.other!, th: CATEGORIES.other!, vi: CATEGORIES.other!,
  id: CATEGORIES.other!,
};

// The locales that ship catalogs; ms_MY, uk_UA and tl_PH stay English.
const TRANSLATED = SUPPORTED_LOCALES.filter((locale) => !["en_US", "ms_MY", "uk_UA", "tl_PH"].includes(locale));
const WITH_NATIVE = ["de_DE", "es_ES", "fr_FR", "it_IT", "sv_SE"];
const BRANDS = ["Tessaran", "FFmpeg", "WebKitGTK", "Zarith", "Finder", "JPG", "PNG", "WebP", "MP4", "MOV", "WebM"];

function flatten(tree: CatalogTree, prefix = "", out = new Map<string, string>()): Map<string, string> {
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") out.set(prefix + key, value);
    else flatten(value, `${prefix}${key}.`, out);
  }
  return out;
}

// Whole brace runs, so "{{appName}}" never passes for the native side's "{appName}" and a
// lost brace shows.
function placeholders(text: string): string {
  return (text.match(/\{+[^{}]*\}+/g) ?? []).sort().join(" ");
}

const PLURAL = /^(.*)_(zero|one|two|few|many|other)$/;

// Every fault of one locale's catalogs, as lines; the start-up check's error first.
function catalogProblems(locale: string, catalogs: LocaleCatalogs): string[] {
  const problems: string[] = [];
  try {
    checkCatalogs({ [ENGLISH]: CATALOGS[ENGLISH]!, [locale]: catalogs });
  } catch (error) {
    problems.push((error as Error).message);
  }
  const wanted = LANGUAGE_CATEGORIES[locale.split("_")[0]!];
  if (!wanted) problems.push(`${locale}: no plural categories known`);
  for (const namespace of NAMESPACES) {
    const tree = catalogs[namespace];
    if (!tree) continue;
    const english = flatten(CATALOGS[ENGLISH]![namespace]!);
    const groups = new Map<string, Set<string>>();
    for (const [key, text] of flatten(tree)) {
      const where = `${locale} ${namespace}:${key}`;
      const plural = PLURAL.exec(key);
      if (plural) {
        if (!groups.has(plural[1]!)) groups.set(plural[1]!, new Set());
        groups.get(plural[1]!)!.add(plural[2]!);
      }
      const source = english.get(key) ?? (plural ? english.get(`${plural[1]}_other`) : undefined);
      if (source === undefined) continue;
      if (text.trim() === "") problems.push(`${where} is empty`);
      // The native side refuses a text longer than 160 characters.
      if (namespace === "native" && [...text].length > 160) problems.push(`${where} is longer than 160 characters`);
      if (placeholders(text) !== placeholders(source)) {
        problems.push(`${where} has placeholders "${placeholders(text)}", English "${placeholders(source)}"`);
      }
      for (const brand of BRANDS) {
        if (source.includes(brand) && !text.includes(brand)) problems.push(`${where} lacks "${brand}"`);
      }
    }
    for (const [base, categories] of groups) {
      const have = [...categories].sort().join(" ");
      if (wanted && have !== [...wanted].sort().join(" ")) {
        problems.push(`${locale} ${namespace}:${base} has plural categories "${have}", the language "${[...wanted].sort().join(" ")}"`);
      }
    }
  }
  return problems;
}

describe("shipped catalogs", () => {
  it("ships the translated locales, with the native namespace where the native side has it", () => {
    expect(Object.keys(CATALOGS).sort()).toEqual([ENGLISH, ...TRANSLATED].sort());
    const withNative = Object.entries(CATALOGS).filter(([, catalogs]) => catalogs?.native).map(([locale]) => locale);
    expect(withNative.sort()).toEqual([ENGLISH, ...WITH_NATIVE].sort());
  });

  it("passes the start-up check as a whole", () => expect(() => checkCatalogs(CATALOGS)).not.toThrow());

  it.each(TRANSLATED.filter((locale) => CATALOGS[locale]))("%s keeps shape, placeholders, plurals and names", (locale) => {
    expect(catalogProblems(locale, CATALOGS[locale]!)).toEqual([]);
  });
});

describe("the catalog problems a test must catch", () => {
  const german = (): LocaleCatalogs => JSON.parse(JSON.stringify(CATALOGS.de_DE));
  const polish = (): LocaleCatalogs => JSON.parse(JSON.stringify(CATALOGS.pl_PL));
  const app = (catalogs: LocaleCatalogs) => catalogs.app as Record<string, Record<string, string>>;

  it.each([
    ["a missing key", "de_DE", () => { const c = german(); delete app(c).about!.title; return c; }, "de_DE app lacks about.title"],
    ["a renamed placeholder", "de_DE", () => { const c = german(); app(c).about!.title = "Über {{nom}}"; return c; }, `de_DE app:about.title has placeholders "{{nom}}"`],
    ["a dropped placeholder", "de_DE", () => { const c = german(); app(c).tabs!.count_other = "Tabs"; return c; }, "de_DE app:tabs.count_other has placeholders"],
    ["a native placeholder in page braces", "de_DE", () => {
      const c = german();
      (c.native!.menus as Record<string, Record<string, string>>).app!.quit = "{{appName}} beenden";
      return c;
    }, "de_DE native:menus.app.quit has placeholders"],
    ["a missing few", "pl_PL", () => { const c = polish(); delete app(c).tabs!.count_few; return c; }, "pl_PL plural group app:tabs.count lacks _few"],
    ["a missing many", "pl_PL", () => { const c = polish(); delete app(c).tabs!.count_many; return c; }, "pl_PL plural group app:tabs.count lacks _many"],
    ["a native text the native side refuses", "de_DE", () => {
      const c = german();
      (c.native!.dialogs as Record<string, string>).webviewRuntimeLostBody = "x".repeat(161);
      return c;
    }, "de_DE native:dialogs.webviewRuntimeLostBody is longer than 160 characters"],
    ["an empty text", "de_DE", () => { const c = german(); app(c).about!.close = " "; return c; }, "de_DE app:about.close is empty"],
    ["a translated brand", "de_DE", () => { const c = german(); app(c).about!.title = "Über {{name}}"; app(c).signIn!.title = "Willkommen"; return c; }, `de_DE app:signIn.title lacks "Tessaran"`],
  ])("finds %s", (_name, locale, make, message) => {
    expect(catalogProblems(locale, make()).join("\n")).toContain(message);
  });

  it("asks Czech for few and many", () => {
    const czech = JSON.parse(JSON.stringify(CATALOGS.cs_CZ)) as LocaleCatalogs;
    delete app(czech).tabs!.count_many;
    expect(catalogProblems("cs_CZ", czech).join("\n")).toContain("cs_CZ plural group app:tabs.count lacks _many");
  });
});
