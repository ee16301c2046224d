// The translated windows in Debian's Chromium, served as the program serves them, with a
// mock bridge: Preferences (every pane), the Sync pane with a link that has an issue and a
// file that did not sync (its error list and settings too), About, Feedback and the
// welcome tour, in German, Japanese and Polish at the windows' own sizes (the Sync pane also
// at the window's smallest). On each screen no English text of the catalogs shows where the
// locale translates it, and no translated text is cut off or overflows its control (scroll
// size beyond client size).

import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { root, standInBridge, startHarness } from "./pageHarness.mjs";

const LOCALES = (process.env.TESSARAN_LOCALES ?? "de_DE,ja_JP,pl_PL").split(",");
const catalogDir = join(root, "src/i18n/locales");

function flatten(tree, prefix, out) {
  for (const [key, value] of Object.entries(tree)) {
    if (typeof value === "string") out.set(prefix + key, value);
    else flatten(value, `${prefix}${key}.`, out);
  }
  return out;
}

function loadTexts(locale) {
  const out = new Map();
  for (const file of readdirSync(join(catalogDir, locale)).filter((name) => name.endsWith(".json"))) {
    flatten(JSON.parse(readFileSync(join(catalogDir, locale, file), "utf8")), `${file.replace(/\.json$/, "")}:`, out);
  }
  return out;
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// A catalog text as a whole-text pattern, its placeholders standing for anything.
const patternSource = (text) => `^${text.split(/\{\{[^{}]*\}\}/).map(escapeRegExp).join(".+?")}$`;

const english = loadTexts("en_US");

// English a view writes itself instead of taking it from a catalog (reported to the
// view's owners): the welcome tour's key caps.
const HARD_CODED = [{ screen: /^tour /, text: "Shift" }];

// The English texts a locale translates: those that differ from its own text and are no
// text the locale itself uses (German "Videos" is both).
function englishLeaks(locale) {
  const local = loadTexts(locale);
  const localTexts = new Set(local.values());
  const out = [];
  for (const [key, text] of english) {
    const plural = /^(.*)_(one|other)$/.exec(key);
    const translated = local.get(key) ?? (plural ? local.get(`${plural[1]}_other`) : undefined);
    if (translated === undefined || translated === text || localTexts.has(text)) continue;
    // Texts made only of placeholders and signs ("{{done}}/{{total}}") say nothing English.
    if (!/[A-Za-z]{2}/.test(text.replace(/\{\{[^{}]*\}\}/g, ""))) continue;
    out.push({ key, source: patternSource(text) });
  }
  const translations = [...new Set(local.values())].filter((text) => /\p{L}/u.test(text.replace(/\{\{[^{}]*\}\}/g, "")));
  return { leaks: out, translations: translations.map(patternSource) };
}

const bridgeSetup = (locale, answers) => `
  localStorage.setItem("tessaran.desktop.locale", ${JSON.stringify(locale)});
  ${standInBridge(answers)}
`;

// One link with a file that did not sync, one that cannot reach the service.
const LINKS = `[{
  folderReference: "f1", folderName: "Moodboard", projectReference: "p1", projectName: "Summer campaign",
  localPath: "/home/ana/Tessaran/Moodboard", recursive: true, health: "idle",
  failed: 1, pending: 3, ignored: 2, evicted: 1, syncedBytes: 2000000000, volumeFreeBytes: 100000000000, maxBytes: 5000000000,
  filters: { images: true, video: true, audio: false, models: true, designs: true, likedOnly: false, excludeUploads: true },
}, {
  folderReference: "f2", folderName: "Storyboards", projectReference: "p1", projectName: "Summer campaign",
  localPath: "/home/ana/Tessaran/Storyboards", health: { issue: "unreachable" }, syncedBytes: 500000000, volumeFreeBytes: 100000000000,
}]`;

const COMMON = `
  log_shell_debug: () => null, set_shell_locale: () => null, collect_audit_event: () => null,
  load_shell_settings_snapshot: () => ({ values: {} }), save_shell_settings_snapshot: (a) => a.generation,
  "plugin:window|close": () => null, "plugin:window|is_visible": () => true, "plugin:window|show": () => null,
  "plugin:autostart|is_enabled": () => false, take_pending_settings_pane: () => null,
  get_download_directory: () => ({ path: "/home/ana/Downloads", defaultPath: "/home/ana/Downloads", chosenPath: null, askEachTime: false }),
  get_notification_preferences: () => ({ completed: true, failed: true, soundEnabled: true, volume: 70, types: {
    image: { notifyAll: true, sound: "chime" }, video: { notifyAll: false, sound: "system" },
    audio: { notifyAll: false, sound: "none" }, other: { notifyAll: false, sound: "system" } } }),
  get_notification_readiness: () => ({ readable: true, authorized: true, determined: true, alertEnabled: false }),
  get_media_export_state: () => null,
  sync_get_state: () => ({ flagEnabled: true, uploadsEnabled: true, links: ${LINKS}, mirroredFolderReferences: [], mirroredFolderOwners: {} }),
  sync_get_activity: () => [
    { id: 1, kind: "error", folderReference: "f1", fileName: "poster-final.png", detail: "HTTP 404", creationReference: "c1", at: Date.now() / 1000 - 7200 },
  ],
  sync_take_pending_add_folder: () => null, sync_local_folder_size: () => ({ bytes: 0 }),
  sync_list_remote_projects: () => ({ data: [{ id: "p1", name: "Summer campaign" }] }),
  sync_list_remote_folders: () => ({ data: [{ uuid: "f3", name: "Storyboards" }] }),
  sync_suggested_local_parent: () => "/home/ana/Tessaran",
  sync_estimate_selection: () => ({ files: 3, folders: 0, bytes: 2000000000, truncated: false }),
`;

const MAIN = `
  ${COMMON}
  verify_tessaran_session: () => true, sync_intents_credentials: () => null, fetch_tessaran_user_summary: () => null,
  create_tab_webview: () => null, take_pending_job_result_opens: () => [], set_managed_webview_bounds: () => null,
  "plugin:webview|webview_show": () => null, "plugin:webview|webview_hide": () => null, "plugin:webview|set_webview_focus": () => null,
  "plugin:webview|webview_close": () => null, tab_webview_can_go_back: () => false, is_window_maximized: () => false,
  probe_tab_webviews: (a) => ({ probed: a.labels, unhealthy: [], failures: [] }),
  "plugin:updater|check": () => null,
  get_onboarding_heroes: () => ({}), prefetch_onboarding_heroes: () => null,
  get_onboarding_status: () => ({ completed: false, checklist: null, progress: { import: false, downloads: false } }),
  complete_onboarding: () => null,
`;

// In the page: whole texts shown or announced that are English catalog texts, and
// elements showing a translated text whose content is wider or taller than their box.
function inspect({ leaks, translations }) {
  const leakPatterns = leaks.map(({ key, source }) => ({ key, pattern: new RegExp(source, "s"), templated: source.includes(".+?") }));
  const translated = translations.map((source) => new RegExp(source, "s"));
  const visible = (element) => {
    const style = window.getComputedStyle(element);
    return style.visibility !== "hidden" && style.display !== "none" && element.getClientRects().length > 0;
  };
  const describe = (element) => {
    const label = element.getAttribute("aria-label") ?? element.textContent?.trim().slice(0, 60);
    return `<${element.tagName.toLowerCase()}> "${label}"`;
  };
  const found = [];
  const texts = [];
  for (const element of document.body.querySelectorAll("*")) {
    if (["SCRIPT", "STYLE"].includes(element.tagName)) continue;
    for (const name of ["aria-label", "title", "placeholder", "alt"]) {
      const value = element.getAttribute(name);
      if (value) texts.push({ text: value.trim(), element });
    }
    if (!visible(element)) continue;
    const own = [...element.childNodes].filter((node) => node.nodeType === 3).map((node) => node.textContent).join("").trim();
    if (own) texts.push({ text: own, element, own: true });
    const whole = element.textContent?.trim();
    if (whole && whole !== own && element.children.length <= 3) texts.push({ text: whole, element, whole: true });
  }
  // A template ("{{used}} of {{limit}}") is matched against whole texts of one element
  // only, not against the text of a container, and a text the locale's own catalog
  // explains is no English.
  for (const { text, element, whole } of texts) {
    const leak = leakPatterns.find(({ pattern, templated }) => !(templated && whole) && pattern.test(text));
    if (leak && !translated.some((pattern) => pattern.test(text))) found.push(`English text "${text}" (${leak.key}) in ${describe(element)}`);
  }
  const scrolls = (style) => ["auto", "scroll"].includes(style.overflowX) || ["auto", "scroll"].includes(style.overflowY);
  const checked = new Set();
  for (const { text, element, own } of texts) {
    if (!own || !translated.some((pattern) => pattern.test(text))) continue;
    let box = element.closest("button, a, label, select, [role=tab], [role=button], [role=option], [role=checkbox]") ?? element;
    while (box && window.getComputedStyle(box).display === "inline") box = box.parentElement;
    for (const target of new Set([element, box])) {
      if (!target || checked.has(target)) continue;
      checked.add(target);
      const style = window.getComputedStyle(target);
      if (style.display === "inline" || scrolls(style) || target.clientWidth === 0) continue;
      // Visually hidden on purpose (a dialog's name for assistive technology): clipped to 1 px.
      if (style.position === "absolute" && style.overflow === "hidden" && target.clientWidth <= 1 && target.clientHeight <= 1) continue;
      if (target.scrollWidth > target.clientWidth + 1 || target.scrollHeight > target.clientHeight + 1) {
        found.push(`cut off or overflowing: ${describe(target)} content ${target.scrollWidth}x${target.scrollHeight} in ${target.clientWidth}x${target.clientHeight}`);
      }
      const rect = target.getBoundingClientRect();
      if (rect.right > document.documentElement.clientWidth + 1) found.push(`past the window's right edge by ${Math.ceil(rect.right - document.documentElement.clientWidth)} px: ${describe(target)}`);
    }
  }
  return found;
}

const { origin, browser, stop } = await startHarness("locales");
const problems = [];

function expect(condition, text) {
  if (!condition) throw new Error(text);
}

for (const locale of LOCALES) {
  const texts = loadTexts(locale);
  const t = (key) => {
    const text = texts.get(key);
    if (text === undefined) throw new Error(`${locale} has no ${key}`);
    return text;
  };
  const checks = englishLeaks(locale);
  const contexts = [];

  async function open(search, answers, viewport) {
    const context = await browser.newContext({ viewport, locale: locale.replace("_", "-") });
    contexts.push(context);
    await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.fulfill({ status: 200, body: "{}" }));
    const page = await context.newPage();
    page.on("pageerror", (error) => problems.push(`${locale} ${search}: page error: ${error.message}`));
    await page.addInitScript(bridgeSetup(locale, answers));
    await page.goto(`${origin}/index.html${search}`, { waitUntil: "load" });
    await page.waitForFunction((tag) => document.documentElement.lang === tag, locale.replace("_", "-"), { timeout: 10000 });
    return page;
  }

  async function check(page, screen) {
    await page.evaluate(() => document.fonts.ready);
    for (const finding of await page.evaluate(inspect, checks)) {
      if (HARD_CODED.some(({ screen: where, text }) => where.test(screen) && finding.startsWith(`English text "${text}" `))) continue;
      problems.push(`${locale} ${screen}: ${finding}`);
    }
  }

  const steps = [
    ["Preferences, every pane", async () => {
      const page = await open("?view=preferences", `{ ${COMMON} }`, { width: 760, height: 560 });
      const tabs = page.getByRole("tab");
      await tabs.first().waitFor({ timeout: 10000 });
      const count = await tabs.count();
      expect(count >= 6, `${count} panes`);
      for (let i = 0; i < count; i++) {
        await tabs.nth(i).click();
        const pane = await page.evaluate(() => document.querySelector("[data-pane]")?.getAttribute("data-pane"));
        // The pane's own content, once it stops loading.
        await page.waitForFunction((loading) => !document.body.innerText.includes(loading), t("common:loading"), { timeout: 5000 }).catch(() => undefined);
        await check(page, `preferences ${pane}`);
      }
    }],
    ["the Sync pane with a link, its errors and its settings", async () => {
      const page = await open("?view=sync", `{ ${COMMON} }`, { width: 760, height: 560 });
      const row = page.locator('[data-link="f1"]');
      await row.waitFor({ timeout: 10000 });
      await check(page, "sync pane");
      await page.getByRole("button", { name: (texts.get("sync:chip.failed_one") ?? t("sync:chip.failed_other")).replace("{{count}}", "1") }).click();
      await page.getByRole("dialog").waitFor({ timeout: 5000 });
      await check(page, "sync error list");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached", timeout: 5000 }).catch(() => page.getByRole("dialog").getByRole("button").last().click());
      await page.getByRole("button", { name: t("sync:row.settingsFor").replace("{{name}}", "Moodboard") }).click();
      await page.getByRole("dialog").waitFor({ timeout: 5000 });
      await check(page, "sync folder settings");
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached", timeout: 5000 }).catch(() => undefined);
      await page.getByRole("button", { name: t("sync:add.open") }).click();
      await page.getByRole("dialog").waitFor({ timeout: 5000 });
      await check(page, "sync add folder");
    }],
    ["the Sync pane at the window's smallest size", async () => {
      const page = await open("?view=sync", `{ ${COMMON} }`, { width: 680, height: 420 });
      await page.locator('[data-link="f1"]').waitFor({ timeout: 10000 });
      await check(page, "sync pane, smallest");
    }],
    ["About", async () => {
      const page = await open("?view=about", `{ ${COMMON} clear_app_data: () => null }`, { width: 400, height: 340 });
      const clear = page.getByRole("button", { name: t("app:about.clear") });
      await clear.waitFor({ timeout: 10000 });
      await check(page, "about");
      await clear.click();
      await page.getByRole("button", { name: t("app:about.clearConfirm") }).waitFor({ timeout: 5000 });
      await check(page, "about confirming");
    }],
    ["Feedback", async () => {
      const page = await open("?view=feedback", `{ ${COMMON} send_log_report: () => ({ delivered: false, queued: true, reference: "FB-2817" }) }`, { width: 460, height: 400 });
      await page.getByRole("textbox", { name: t("app:feedback.label") }).waitFor({ timeout: 10000 });
      await check(page, "feedback");
    }],
    ["the welcome tour, every step", async () => {
      const page = await open("", `{ ${MAIN} }`, { width: 1200, height: 800 });
      await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "create_tab_webview"), null, { timeout: 10000 });
      const created = await page.evaluate(() => window.__bridgeCalls.find((call) => call.cmd === "create_tab_webview").args.options);
      await page.evaluate(({ label, url }) => window.__deliver("tessaran://tab-load", { tabId: label, url, loaded: true, painted: true }), created);
      const tour = page.getByRole("dialog", { name: t("onboarding:tour.label") });
      await tour.waitFor({ timeout: 10000 });
      await check(page, "tour welcome");
      await tour.getByRole("button", { name: t("onboarding:tour.start") }).click();
      for (let step = 2; ; step++) {
        const current = new RegExp(`^${t("onboarding:tour.goTo").replace("{{step}}", String(step)).replace("{{total}}", "\\d+")}$`);
        await tour.getByRole("button", { name: current }).and(tour.locator('[aria-current="step"]')).waitFor({ timeout: 5000 });
        await check(page, `tour step ${step}`);
        const next = tour.getByRole("button", { name: t("onboarding:tour.next"), exact: true });
        if ((await next.count()) === 0) break;
        await next.click();
        expect(step < 10, "the tour never ends");
      }
      expect((await tour.getByRole("button", { name: t("onboarding:tour.finish") }).count()) === 1, "the last step has no finish button");
    }],
  ];

  for (const [name, run] of steps) {
    try {
      await run();
      console.log(`locales: ${locale}: ${name}: ok`);
    } catch (error) {
      problems.push(`${locale} ${name}: ${error.message}`);
      console.log(`locales: ${locale}: ${name}: FAILED`);
    }
  }
  for (const context of contexts) await context.close();
}

await stop();
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log("locales: all checks passed");
