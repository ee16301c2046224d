// The texts of the native menus, tray, windows and dialogs, handed to the native side
// with `set_shell_locale`: the native catalog's structure, each text from the current
// language's `native` namespace, else the built-in English.

import { ENGLISH_CATALOGS, type CatalogTree, type LocaleCatalogs, PLURAL_CATEGORIES, loadedCatalogs } from "./catalogs";
import type { Locale } from "./locales";

export const NATIVE_PLURAL_GROUPS = new Set(["attention", "upToDateWithPaused"]);

function pick(localeTree: CatalogTree | undefined, key: string): string | undefined {
  const value = localeTree?.[key];
  return typeof value === "string" && value !== "" ? value : undefined;
}

function build(english: CatalogTree, local: CatalogTree | undefined): CatalogTree {
  const out: CatalogTree = {};
  const pluralBases = new Set<string>();
  for (const key of Object.keys(english)) {
    const match = /^(.*)_(zero|one|two|few|many|other)$/.exec(key);
    if (match && NATIVE_PLURAL_GROUPS.has(match[1]!)) pluralBases.add(match[1]!);
  }
  for (const [key, value] of Object.entries(english)) {
    const match = /^(.*)_(zero|one|two|few|many|other)$/.exec(key);
    if (match && pluralBases.has(match[1]!)) continue;
    if (typeof value === "string") {
      out[key] = pick(local, key) ?? value;
    } else {
      const inner = local?.[key];
      out[key] = build(value, typeof inner === "object" ? inner : undefined);
    }
  }
  for (const base of pluralBases) {
    const group: CatalogTree = {};
    for (const category of PLURAL_CATEGORIES) {
      const key = `${base}_${category}`;
      const fallback = english[key];
      const text = pick(local, key) ?? (typeof fallback === "string" ? fallback : undefined);
      if (text !== undefined) group[category] = text;
    }
    out[base] = group;
  }
  return out;
}

// `catalogs`: the locale's, once loaded.
export function nativeCopy(locale: Locale, catalogs: LocaleCatalogs | undefined = loadedCatalogs(locale)): CatalogTree {
  return build(ENGLISH_CATALOGS.native!, catalogs?.native);
}
