import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { render, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, describe, expect, it } from "vitest";
import { firstScreenCopy } from "../../../vite.config";
import { createMockBridge, installMockBridge } from "../../framework/mock";
import english from "../../i18n/locales/en_US/app.json";
import german from "../../i18n/locales/de_DE/app.json";
import { resetBootDataForTest } from "../../services/bootData";
import { seedSnapshot } from "../../services/settingsSnapshot";
import { StorageKey } from "../../services/storage";
import MainView from ".";
import { resetGlyphsForTest } from "./chrome";

// The document as the build makes it, its words taken from the catalogs.
const html = firstScreenCopy(readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../index.html"), "utf8"));

// What the document draws before any module runs: its body and its inline scripts, with the
// data block the program serves when it has one.
function drawDocument(boot: string | undefined): Element | null {
  const parsed = new DOMParser().parseFromString(html, "text/html");
  document.head.innerHTML = boot === undefined ? "" : `<script type="application/json" id="tessaran-boot">${boot}</script>`;
  document.body.innerHTML = parsed.body.innerHTML;
  const inline = [...document.body.querySelectorAll("script:not([type])")].map((script) => script.textContent ?? "");
  for (const source of inline) new Function(source)();
  return document.getElementById("root")!.firstElementChild;
}

async function firstRender(locale: "en_US" | "de_DE"): Promise<Element | null> {
  const i18n = i18next.createInstance().use(initReactI18next);
  const tag = locale === "de_DE" ? "de-DE" : "en-US";
  await i18n.init({ lng: tag, ns: ["app"], defaultNS: "app", resources: { [tag]: { app: locale === "de_DE" ? german : english } }, interpolation: { escapeValue: false } });
  const { container } = render(
    <I18nextProvider i18n={i18n}>
      <MainView />
    </I18nextProvider>,
  );
  return container.querySelector("main");
}

describe("the shell document's first screen", () => {
  let uninstall: () => void = () => undefined;
  afterEach(() => {
    uninstall();
    localStorage.clear();
    resetBootDataForTest();
    resetGlyphsForTest();
    document.head.innerHTML = "";
    document.body.innerHTML = "";
  });

  // `stored`: local storage as an earlier run left it; `boot`: the data block served.
  it.each([
    { name: "a start without a session", stored: { [StorageKey.settingsSeeded]: "1" }, boot: undefined, locale: "en_US", screen: "sign-in" },
    { name: "a hinted session", stored: { [StorageKey.settingsSeeded]: "1", [StorageKey.hadSession]: "true" }, boot: undefined, locale: "en_US", screen: "splash" },
    { name: "another language", stored: { [StorageKey.settingsSeeded]: "1", [StorageKey.locale]: "de_DE" }, boot: undefined, locale: "de_DE", screen: "sign-in" },
    {
      name: "a fresh profile seeded from the snapshot",
      stored: {},
      boot: JSON.stringify({ settingsSnapshot: { values: { [StorageKey.hadSession]: "true", [StorageKey.locale]: "de_DE" } } }),
      locale: "de_DE",
      screen: "splash",
    },
    { name: "a fresh profile without a snapshot file", stored: {}, boot: JSON.stringify({ settingsSnapshot: null }), locale: "en_US", screen: "sign-in" },
  ] as const)("is the page's first render: $name ($screen)", async ({ stored, boot, locale, screen }) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    // The session check never answers here: the first render cannot have waited for it.
    uninstall = installMockBridge(createMockBridge({ verify_tessaran_session: () => new Promise(() => undefined), log_shell_debug: () => null }));
    const drawn = drawDocument(boot);
    expect(drawn).not.toBeNull();
    expect((drawn as HTMLElement).inert || drawn!.hasAttribute("inert")).toBe(true);
    drawn!.removeAttribute("inert");
    const documentScreen = drawn!.outerHTML;
    expect(drawn!.getAttribute("aria-busy") === "true").toBe(screen === "splash");
    document.getElementById("root")!.replaceChildren();
    // The page seeds the settings, then renders (main.tsx).
    await seedSnapshot(localStorage);
    const rendered = await firstRender(locale);
    expect(documentScreen).toBe(rendered?.outerHTML);
  });

  it("draws the window controls' glyphs after the first frame, and at once in controls mounted later", async () => {
    localStorage.setItem(StorageKey.settingsSeeded, "1");
    uninstall = installMockBridge(createMockBridge({ verify_tessaran_session: () => new Promise(() => undefined), log_shell_debug: () => null }));
    const glyphs = (main: Element | null) => [...(main?.querySelectorAll("header svg[data-icon]") ?? [])].map((icon) => icon.getAttribute("data-icon"));
    const first = await firstRender("en_US");
    expect(glyphs(first)).toEqual([]);
    await waitFor(() => expect(glyphs(first)).toEqual(["menu", "minimize", "maximize", "close"]));
    document.body.innerHTML = "";
    expect(glyphs(await firstRender("en_US"))).toEqual(["menu", "minimize", "maximize", "close"]);
  });

  it.each([
    { name: "a fresh profile whose snapshot did not come with the document", runtime: true },
    { name: "a page outside the runtime", runtime: false },
  ])("draws nothing for $name", ({ runtime }) => {
    if (runtime) uninstall = installMockBridge(createMockBridge({}));
    else localStorage.setItem(StorageKey.settingsSeeded, "1");
    expect(drawDocument(undefined)).toBeNull();
  });
});
