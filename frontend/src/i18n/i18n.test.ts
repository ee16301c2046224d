import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge, installMockBridge } from "../framework/mock";
import { StorageKey } from "../services/storage";
import { CATALOGS } from "./allCatalogs";
import { checkCatalogs } from "./check";
import { LOCALE_CHANGED, effectiveLocale, startTranslations } from "./index";
import { localeFromProductPath } from "./locales";
import { nativeCopy } from "./nativeCopy";

const english = CATALOGS.en_US!;

let uninstall: (() => void) | undefined;
beforeEach(() => localStorage.clear());
afterEach(() => uninstall?.());

describe("catalog check", () => {
  it("accepts the shipped catalogs", () => expect(() => checkCatalogs(CATALOGS)).not.toThrow());

  it.each([
    ["no English", {}, "English catalogs are missing"],
    ["unknown namespace", { en_US: { ...english, extra: {} } }, "unknown namespace extra"],
    ["missing namespace", { en_US: english, de_DE: { ...english, sync: undefined } }, "de_DE lacks namespace sync"],
    ["missing key", { en_US: english, de_DE: { ...english, common: { ...english.common, close: undefined } } }, "de_DE common lacks close"],
    ["extra key", { en_US: english, de_DE: { ...english, common: { ...english.common, bogus: "x" } } }, "de_DE common has unknown key bogus"],
    // Polish needs few and many besides one and other.
    ["plural categories", { en_US: english, pl_PL: { ...english } }, "pl_PL plural group app:tabs.count lacks _few"],
  ])("refuses %s", (_name, catalogs, message) => {
    const cleaned = JSON.parse(JSON.stringify(catalogs));
    expect(() => checkCatalogs(cleaned)).toThrow(message);
  });

  it("lets a locale leave out the native namespace", () => {
    const { native: _native, ...rest } = english;
    expect(() => checkCatalogs({ en_US: english, sv_SE: rest })).not.toThrow();
  });
});

describe("locales", () => {
  it("maps product locale paths", () => {
    expect(localeFromProductPath("/jp/projects")).toBe("ja_JP");
    expect(localeFromProductPath("/idn")).toBe("id_ID");
    expect(localeFromProductPath("/projects")).toBeNull();
    expect(localeFromProductPath("/")).toBeNull();
    expect(localeFromProductPath("/constructor")).toBeNull();
  });

  it("shows English for a supported locale without catalogs", () => {
    expect(effectiveLocale("ms_MY")).toBe("en_US");
  });

  it("builds the native copy with plural groups, English where a locale has none", () => {
    const german = nativeCopy("de_DE", CATALOGS.de_DE) as Record<string, any>;
    expect(german.menus.app.quit).toBe("{appName} beenden");
    expect(german.sync.status.attention).toMatchObject({ one: "Synchronisierung – {count} Ordner braucht Aufmerksamkeit" });
    expect(Object.keys(german)).toEqual(["menus", "tray", "recentDownloads", "sync", "notifications", "contextMenus", "windows", "dialogs"]);
    // Dutch has page catalogs but no native namespace: the menus stay English.
    const dutch = nativeCopy("nl_NL", CATALOGS.nl_NL) as Record<string, any>;
    expect(dutch.menus.app.quit).toBe("Quit {appName}");
    expect(dutch.sync.status.attention).toMatchObject({ one: "Sync — {count} folder needs attention" });
  });
});

describe("translations at start and on change", () => {
  it("translates with plurals, falls back for ms_MY, and sends the native copy once from main", async () => {
    localStorage.setItem(StorageKey.locale, "ms_MY");
    const bridge = createMockBridge({ set_shell_locale: () => null });
    uninstall = installMockBridge(bridge);
    const translations = await startTranslations({ view: "main" });
    expect(translations.i18n.t("tabs.count", { ns: "app", count: 1 })).toBe("1 tab");
    expect(translations.i18n.t("tabs.count", { ns: "app", count: 3 })).toBe("3 tabs");
    expect(translations.i18n.t("errorBoundary.reload", { ns: "app" })).toBe("Reload Tessaran");
    expect(document.documentElement.lang).toBe("en-US");
    await Promise.resolve();
    const sent = bridge.calls.filter((call) => call.cmd === "set_shell_locale");
    expect(sent).toHaveLength(1);
    expect(sent[0]!.args.locale).toBe("ms_MY");
  });

  it("applies locale changes in order, the newest winning, and only main tells the native side", async () => {
    const bridge = createMockBridge({ set_shell_locale: () => null });
    uninstall = installMockBridge(bridge);
    const about = await startTranslations({ view: "about" });
    const main = await startTranslations({ view: "main" });
    bridge.calls.length = 0;
    bridge.deliver(LOCALE_CHANGED, { locale: "de_DE" });
    bridge.deliver(LOCALE_CHANGED, { locale: "fr_FR" });
    bridge.deliver(LOCALE_CHANGED, { locale: "xx_XX" });
    bridge.deliver(LOCALE_CHANGED, { locale: "de_DE", extra: 1 });
    await vi.waitFor(() => {
      expect(main.current()).toBe("fr_FR");
      expect(about.current()).toBe("fr_FR");
      expect(bridge.calls.some((call) => call.cmd === "set_shell_locale")).toBe(true);
    });
    expect(main.i18n.language).toBe("fr-FR");
    expect(about.i18n.t("about.clear", { ns: "app" })).toBe("Effacer les données de l’app");
    expect(document.documentElement.lang).toBe("fr-FR");
    expect(localStorage.getItem(StorageKey.locale)).toBe("fr_FR");
    const locales = bridge.calls.filter((call) => call.cmd === "set_shell_locale").map((call) => call.args.locale);
    expect(locales.every((locale) => locale === "fr_FR")).toBe(true);
    // The native menus and tray get French texts with the native plural groups.
    const copy = bridge.calls.filter((call) => call.cmd === "set_shell_locale").at(-1)!.args.copy as Record<string, any>;
    expect(copy.menus.file.title).toBe("Fichier");
    expect(copy.sync.status.attention.other).toContain("{count}");
    expect(locales.length).toBeGreaterThan(0);
  });
});
