export const SUPPORTED_LOCALES = [
  "en_US", "es_ES", "zh_HK", "nl_NL", "fr_FR", "de_DE", "it_IT", "ja_JP", "ko_KR", "pl_PL", "pt_BR", "ru_RU", "hi_IN",
  "cs_CZ", "da_DK", "fi_FI", "nb_NO", "sv_SE", "tr_TR", "id_ID", "vi_VN", "th_TH", "zh_CN", "ms_MY", "uk_UA", "tl_PH",
] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];

export const ENGLISH: Locale = "en_US";

export const NAMESPACES = ["common", "app", "preferences", "sync", "updater", "onboarding", "native"] as const;
export type Namespace = (typeof NAMESPACES)[number];

export function isSupportedLocale(value: unknown): value is Locale {
  return typeof value === "string" && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

// First path segment of a product URL -> locale.
export const LOCALE_PATHS: Readonly<Record<string, Locale>> = {
  es: "es_ES", br: "pt_BR", de: "de_DE", fr: "fr_FR", it: "it_IT", jp: "ja_JP", kr: "ko_KR", pl: "pl_PL",
  ru: "ru_RU", zh: "zh_HK", nl: "nl_NL", in: "hi_IN", cz: "cs_CZ", dk: "da_DK", fi: "fi_FI", no: "nb_NO",
  se: "sv_SE", tr: "tr_TR", idn: "id_ID", vn: "vi_VN", th: "th_TH", cn: "zh_CN", ms: "ms_MY", ua: "uk_UA",
  ph: "tl_PH",
};

export function localeFromProductPath(pathname: string): Locale | null {
  const first = pathname.split("/").filter((segment) => segment.length > 0)[0];
  return first !== undefined && Object.hasOwn(LOCALE_PATHS, first) ? LOCALE_PATHS[first]! : null;
}

// i18next and the document use BCP 47 tags.
export function languageTag(locale: string): string {
  return locale.replace(/_/g, "-");
}
