// Start-up check of the compiled catalogs. A failure is a build problem, never user
// input, so it throws.

import type { CatalogTree, LocaleCatalogs } from "./catalogs";
import { ENGLISH, NAMESPACES, languageTag } from "./locales";

const CATEGORIES = new Set(["zero", "one", "two", "few", "many", "other"]);

// A suffix lookup rather than a regular expression: this runs for every key of every
// locale at the start of every window.
function pluralBase(key: string): { base: string; category: string } | null {
  const cut = key.lastIndexOf("_");
  if (cut < 0) return null;
  const category = key.slice(cut + 1);
  return CATEGORIES.has(category) ? { base: key.slice(0, cut), category } : null;
}

// The key shape with plural suffixes folded, so locales with other plural categories
// than English still match.
function shape(tree: CatalogTree, prefix = ""): Set<string> {
  const out = new Set<string>();
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") {
      out.add(prefix + (pluralBase(key)?.base ?? key));
    } else {
      for (const inner of shape(value, `${prefix}${key}.`)) out.add(inner);
    }
  }
  return out;
}

// `required`: the plural categories of the locale's language, looked up once per locale (a
// plural rules object per nested group made this check a noticeable part of the start).
function checkPlurals(tree: CatalogTree, locale: string, required: readonly string[], where: string): void {
  const groups = new Map<string, Set<string>>();
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value !== "string") {
      checkPlurals(value, locale, required, `${where}${key}.`);
      continue;
    }
    const plural = pluralBase(key);
    if (!plural) continue;
    if (!groups.has(plural.base)) groups.set(plural.base, new Set());
    groups.get(plural.base)!.add(plural.category);
  }
  for (const [base, categories] of groups) {
    for (const category of new Set(["other", ...required])) {
      if (!categories.has(category)) {
        throw new Error(`translations: ${locale} plural group ${where}${base} lacks _${category}`);
      }
    }
  }
}

export function checkCatalogs(catalogs: Partial<Record<string, LocaleCatalogs>>): void {
  const english = catalogs[ENGLISH];
  if (!english) throw new Error("translations: the English catalogs are missing");
  // English's shapes once, not once per locale: every window runs this check at start.
  const englishShapes = new Map(NAMESPACES.map((ns) => [ns, shape(english[ns] ?? {})]));
  for (const [locale, namespaces] of Object.entries(catalogs)) {
    if (!namespaces) continue;
    let required: string[] | undefined;
    for (const ns of Object.keys(namespaces)) {
      if (!(NAMESPACES as readonly string[]).includes(ns)) throw new Error(`translations: ${locale} has unknown namespace ${ns}`);
    }
    for (const ns of NAMESPACES) {
      const tree = namespaces[ns];
      if (!tree) {
        if (ns === "native") continue;
        throw new Error(`translations: ${locale} lacks namespace ${ns}`);
      }
      const englishShape = englishShapes.get(ns)!;
      const localeShape = shape(tree);
      for (const key of englishShape) {
        if (!localeShape.has(key)) throw new Error(`translations: ${locale} ${ns} lacks ${key}`);
      }
      for (const key of localeShape) {
        if (!englishShape.has(key)) throw new Error(`translations: ${locale} ${ns} has unknown key ${key}`);
      }
      required ??= new Intl.PluralRules(languageTag(locale)).resolvedOptions().pluralCategories as string[];
      checkPlurals(tree, locale, required, `${ns}:`);
    }
  }
}
