// Every shipped catalog at once, for the tests and checks of the catalogs. The pages never
// import this: they hold English and load one other locale at a time (catalogs.ts).

import { assembleCatalogs, type CatalogTree, type LocaleCatalogs } from "./catalogs";
import type { Locale } from "./locales";

export const CATALOGS: Partial<Record<Locale, LocaleCatalogs>> = assembleCatalogs(
  import.meta.glob<CatalogTree>("./locales/*/*.json", { eager: true, import: "default" }),
  import.meta.glob<{ native: CatalogTree }>("../../../src/locales/*/native/catalog.json", { eager: true, import: "default" }),
);
