// The catalogs compiled into the module: every `locales/<locale>/<namespace>.json`, and
// the `native` namespace from the native side's catalog documents. A supported locale
// without catalogs falls back to English.

import type { Locale, Namespace } from "./locales";

export type CatalogTree = { [key: string]: string | CatalogTree };
export type LocaleCatalogs = Partial<Record<Namespace, CatalogTree>>;

export const PLURAL_CATEGORIES = ["zero", "one", "two", "few", "many", "other"] as const;

// The native catalog writes plural groups as objects {one, other, ...}; i18next wants
// suffixed keys (`attention_one`).
export function pluralObjectsToSuffixes(tree: CatalogTree): CatalogTree {
  const out: CatalogTree = {};
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") {
      out[key] = value;
    } else if (isPluralObject(value)) {
      for (const [category, text] of Object.entries(value)) out[`${key}_${category}`] = text as string;
    } else {
      out[key] = pluralObjectsToSuffixes(value);
    }
  }
  return out;
}

export function isPluralObject(value: CatalogTree): boolean {
  const keys = Object.keys(value);
  return (
    keys.includes("other") &&
    keys.every((key) => (PLURAL_CATEGORIES as readonly string[]).includes(key) && typeof value[key] === "string")
  );
}

const pageCatalogs = import.meta.glob<CatalogTree>("./locales/*/*.json", { eager: true, import: "default" });
// The native side's catalog documents; its built-in English one is the one source of the
// English native texts.
const nativeCatalogs = import.meta.glob<{ native: CatalogTree }>("../../../src/locales/*/native/catalog.json", {
  eager: true,
  import: "default",
});

function collect(): Partial<Record<Locale, LocaleCatalogs>> {
  const out: Partial<Record<string, LocaleCatalogs>> = {};
  for (const [path, tree] of Object.entries(pageCatalogs)) {
    const [, locale, namespace] = /\/locales\/([^/]+)\/([^/]+)\.json$/.exec(path)!;
    (out[locale!] ??= {})[namespace as Namespace] = tree;
  }
  for (const [path, document] of Object.entries(nativeCatalogs)) {
    const [, locale] = /\/locales\/([^/]+)\/native\/catalog\.json$/.exec(path)!;
    (out[locale!] ??= {}).native = pluralObjectsToSuffixes(document.native);
  }
  return out as Partial<Record<Locale, LocaleCatalogs>>;
}

export const CATALOGS: Partial<Record<Locale, LocaleCatalogs>> = collect();
