// The catalogs compiled into the module. Only English ships for now; a supported locale
// without catalogs falls back to English.

import type { Locale, Namespace } from "./locales";
import common from "./locales/en_US/common.json";
import app from "./locales/en_US/app.json";
import preferences from "./locales/en_US/preferences.json";
import sync from "./locales/en_US/sync.json";
import updater from "./locales/en_US/updater.json";
import onboarding from "./locales/en_US/onboarding.json";
// The native side's built-in catalog is the one source of the English native texts.
import nativeCatalog from "../../../src/locales/en_US/native/catalog.json";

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

export const CATALOGS: Partial<Record<Locale, LocaleCatalogs>> = {
  en_US: {
    common,
    app,
    preferences,
    sync,
    updater,
    onboarding,
    native: pluralObjectsToSuffixes((nativeCatalog as { native: CatalogTree }).native),
  },
};
