// Translations of the shell's pages: i18next over the compiled catalogs, English as
// the fallback, the document's `lang` following the language, and locale changes
// from other windows applied in order.

import i18next, { type i18n as I18n, type Resource } from "i18next";
import { initReactI18next } from "react-i18next";
import { ENGLISH_CATALOGS, type LocaleCatalogs, hasCatalogs, loadCatalogs } from "./catalogs";
import { checkCatalogs } from "./check";
import { ENGLISH, type Locale, NAMESPACES, isSupportedLocale, languageTag } from "./locales";
import { nativeCopy } from "./nativeCopy";
import { invoke, isRuntime, listen, type UnlistenFn } from "../framework/transport";
import { StorageKey, readItem, writeItem } from "../services/storage";
import type { View } from "../views";

export const LOCALE_CHANGED = "tessaran://locale-changed";
const INIT_TIMEOUT_MS = 100;

function withTimeout<T>(work: Promise<T>, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), INIT_TIMEOUT_MS);
    work.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

// A supported code without catalogs shows English.
export function effectiveLocale(locale: Locale): Locale {
  return hasCatalogs(locale) ? locale : ENGLISH;
}

// The catalogs a locale shows, checked against English once loaded; English when they
// cannot be loaded (the page keeps working, in English).
async function catalogsFor(locale: Locale, log?: (line: string) => void): Promise<LocaleCatalogs | undefined> {
  const effective = effectiveLocale(locale);
  if (effective === ENGLISH) return undefined;
  try {
    const catalogs = await loadCatalogs(effective);
    if (catalogs) checkCatalogs({ [ENGLISH]: ENGLISH_CATALOGS, [effective]: catalogs });
    return catalogs;
  } catch (error) {
    log?.(`i18n: the ${effective} catalogs could not be loaded: ${error instanceof Error ? error.message : String(error)}`);
    return undefined;
  }
}

function addCatalogs(i18n: I18n, locale: Locale, catalogs: LocaleCatalogs): void {
  const tag = languageTag(locale);
  if (i18n.hasResourceBundle(tag, "common")) return;
  for (const [namespace, tree] of Object.entries(catalogs)) i18n.addResourceBundle(tag, namespace, tree, true, false);
}

export function storedLocale(): Locale {
  const stored = readItem(StorageKey.locale);
  return isSupportedLocale(stored) ? stored : ENGLISH;
}

function applyDocumentLanguage(locale: Locale): void {
  if (typeof document !== "undefined") document.documentElement.lang = languageTag(effectiveLocale(locale));
}

export function createTranslator(): I18n {
  checkCatalogs({ [ENGLISH]: ENGLISH_CATALOGS });
  return i18next.createInstance();
}

export interface Translations {
  i18n: I18n;
  current(): Locale;
  changeLocale(locale: Locale): Promise<void>;
  dispose(): void;
}

export interface StartOptions {
  view: View;
  log?: (line: string) => void;
}

export async function startTranslations({ view, log }: StartOptions): Promise<Translations> {
  const i18n = createTranslator();
  let locale = storedLocale();
  // Loads while English is set up; only a window in another language waits for it.
  const first = catalogsFor(locale, log);
  await withTimeout(
    i18n.use(initReactI18next).init({
      resources: { [languageTag(ENGLISH)]: { ...ENGLISH_CATALOGS } as Resource[string] },
      lng: languageTag(ENGLISH),
      fallbackLng: languageTag(ENGLISH),
      ns: [...NAMESPACES],
      defaultNS: "common",
      returnEmptyString: false,
      interpolation: { escapeValue: false },
      initAsync: false,
    }),
    "Bundled English initialization timed out",
  );
  const firstCatalogs = await first;
  if (firstCatalogs) addCatalogs(i18n, effectiveLocale(locale), firstCatalogs);
  await withTimeout(i18n.changeLanguage(languageTag(effectiveLocale(locale))), "Preferred locale initialization timed out");
  applyDocumentLanguage(locale);

  const sendNativeCopy = async (target: Locale) => {
    if (view !== "main" || !isRuntime()) return;
    try {
      await invoke("set_shell_locale", { locale: target, copy: nativeCopy(effectiveLocale(target)) });
    } catch (error) {
      log?.(`i18n: set_shell_locale failed: ${error instanceof Error ? error.message : String(error)}`);
    }
  };

  // Changes apply in order; a newer one supersedes an older one still in flight.
  let generation = 0;
  let chain: Promise<void> = Promise.resolve();
  const changeLocale = (next: Locale): Promise<void> => {
    const mine = ++generation;
    chain = chain.then(async () => {
      if (mine !== generation) return;
      const catalogs = await catalogsFor(next, log);
      if (catalogs) addCatalogs(i18n, effectiveLocale(next), catalogs);
      if (mine !== generation) return;
      locale = next;
      writeItem(StorageKey.locale, next);
      await i18n.changeLanguage(languageTag(effectiveLocale(next)));
      applyDocumentLanguage(next);
      if (mine !== generation) return;
      await sendNativeCopy(next);
    });
    return chain;
  };

  let unlisten: UnlistenFn | undefined;
  let changedAtStart = false;
  if (isRuntime()) {
    unlisten = await listen(LOCALE_CHANGED, ({ payload }) => {
      if (typeof payload !== "object" || payload === null) return;
      const keys = Object.keys(payload);
      const next = (payload as { locale?: unknown }).locale;
      if (keys.length !== 1 || !isSupportedLocale(next)) return;
      changedAtStart = true;
      void changeLocale(next);
    });
  }
  if (!changedAtStart) void sendNativeCopy(locale);

  return {
    i18n,
    current: () => locale,
    changeLocale,
    dispose: () => unlisten?.(),
  };
}
