// The catalogs of the pages: every `locales/<locale>/<namespace>.json`, and the `native`
// namespace from the native side's catalog documents. A supported locale without
// catalogs falls back to English.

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

// English is compiled into the entry module: it is every text's fallback. Every other
// locale is a chunk of its own (vite.config.ts), loaded when a window shows that locale.
const englishPage = import.meta.glob<CatalogTree>("./locales/en_US/*.json", { eager: true, import: "default" });
// The native side's catalog documents; its built-in English one is the one source of the
// English native texts.
const englishNative = import.meta.glob<{ native: CatalogTree }>("../../../src/locales/en_US/native/catalog.json", {
  eager: true,
  import: "default",
});
const otherPage = import.meta.glob<CatalogTree>(["./locales/*/*.json", "!./locales/en_US/*.json"], { import: "default" });
const otherNative = import.meta.glob<{ native: CatalogTree }>(
  ["../../../src/locales/*/native/catalog.json", "!../../../src/locales/en_US/native/catalog.json"],
  { import: "default" },
);

const PAGE_PATH = /\/locales\/([^/]+)\/([^/]+)\.json$/;
const NATIVE_PATH = /\/locales\/([^/]+)\/native\/catalog\.json$/;

// Catalog files by path (as `import.meta.glob` gives them) into catalogs by locale.
export function assembleCatalogs(
  page: Record<string, CatalogTree>,
  native: Record<string, { native: CatalogTree }>,
): Partial<Record<Locale, LocaleCatalogs>> {
  const out: Partial<Record<string, LocaleCatalogs>> = {};
  for (const [path, tree] of Object.entries(page)) {
    const [, locale, namespace] = PAGE_PATH.exec(path)!;
    (out[locale!] ??= {})[namespace as Namespace] = tree;
  }
  for (const [path, document] of Object.entries(native)) {
    const [, locale] = NATIVE_PATH.exec(path)!;
    (out[locale!] ??= {}).native = pluralObjectsToSuffixes(document.native);
  }
  return out as Partial<Record<Locale, LocaleCatalogs>>;
}

export const ENGLISH_CATALOGS: LocaleCatalogs = assembleCatalogs(englishPage, englishNative).en_US ?? {};

const pageLoaders = new Map<string, Array<[string, () => Promise<CatalogTree>]>>();
for (const [path, load] of Object.entries(otherPage)) {
  const locale = PAGE_PATH.exec(path)![1]!;
  if (!pageLoaders.has(locale)) pageLoaders.set(locale, []);
  pageLoaders.get(locale)!.push([path, load]);
}
const nativeLoaders = new Map<string, [string, () => Promise<{ native: CatalogTree }>]>();
for (const [path, load] of Object.entries(otherNative)) nativeLoaders.set(NATIVE_PATH.exec(path)![1]!, [path, load]);

// Whether a locale ships catalogs of its own (English always does).
export function hasCatalogs(locale: string): boolean {
  return locale === "en_US" || pageLoaders.has(locale);
}

const loading = new Map<string, Promise<LocaleCatalogs | undefined>>();
const loaded = new Map<string, LocaleCatalogs>([["en_US", ENGLISH_CATALOGS]]);

// A locale's catalogs, loaded once; nothing for a locale without catalogs. A chunk that
// failed to load is tried again on the next call.
export function loadCatalogs(locale: string): Promise<LocaleCatalogs | undefined> {
  const ready = loaded.get(locale);
  if (ready) return Promise.resolve(ready);
  const pages = pageLoaders.get(locale);
  if (!pages) return Promise.resolve(undefined);
  let pending = loading.get(locale);
  if (!pending) {
    const native = nativeLoaders.get(locale);
    pending = Promise.all([
      Promise.all(pages.map(async ([path, load]) => [path, await load()] as const)),
      native ? native[1]().then((document) => [[native[0], document] as const]) : Promise.resolve([]),
    ]).then(
      ([pageFiles, nativeFiles]) => {
        const catalogs = assembleCatalogs(Object.fromEntries(pageFiles), Object.fromEntries(nativeFiles))[locale as Locale];
        loading.delete(locale);
        if (catalogs) loaded.set(locale, catalogs);
        return catalogs;
      },
      (error: unknown) => {
        loading.delete(locale);
        throw error;
      },
    );
    loading.set(locale, pending);
  }
  return pending;
}

// The catalogs of a locale already loaded, or nothing.
export function loadedCatalogs(locale: string): LocaleCatalogs | undefined {
  return loaded.get(locale);
}
