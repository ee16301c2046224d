// The shell window's page in Debian's Chromium, served as the program serves it, with a
// mock bridge that answers the tab commands: mouse and keyboard use of the strip,
// overlays taking and returning focus, the bridge calls made, and no console errors or
// policy violations. Screenshots of the key states are compared with the references in
// tests/frontend/references (TESSARAN_UPDATE_REFERENCES=1 rewrites them) and kept in
// TESSARAN_SCREENSHOT_DIR when set.

import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { root, standInBridge, startHarness } from "./pageHarness.mjs";

const ORIGIN = "https://www.tessaran.com";
const { origin, browser, stop } = await startHarness("shell-window");
const shots = process.env.TESSARAN_SCREENSHOT_DIR;
if (shots) mkdirSync(shots, { recursive: true });

const stored = {
  version: 1,
  tabs: ["tab-1-aaaaa", "tab-2-bbbbb", "tab-3-ccccc"].map((id, index) => ({
    id, url: `${ORIGIN}/app/page-${index}`, title: `Page ${index + 1}`, documentTitle: `Page ${index + 1}`,
    projectName: null, projectColor: null, projectReference: null, folderReference: null,
  })),
  activeTabId: "tab-1-aaaaa",
};

const PAGE_SETUP = `
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => window.__cspViolations.push(event.violatedDirective + " " + event.blockedURI));
  localStorage.setItem("tessaran.desktop.had-session", "true");
  localStorage.setItem("tessaran.desktop.tabs", ${JSON.stringify(JSON.stringify(stored))});
  const ok = () => null;
  ${standInBridge(`{
    log_shell_debug: ok, load_shell_settings_snapshot: () => ({ values: {} }), save_shell_settings_snapshot: (a) => a.generation,
    set_shell_locale: ok, collect_audit_event: ok, verify_tessaran_session: () => true, sync_intents_credentials: ok,
    create_tab_webview: ok, take_pending_job_result_opens: () => [], set_managed_webview_bounds: ok,
    "plugin:webview|get_all_webviews": () => ["main", ...window.__bridgeCalls.filter((call) => call.cmd === "create_tab_webview").map((call) => call.args.options.label)],
    "plugin:webview|webview_show": ok, "plugin:webview|webview_hide": ok, "plugin:webview|set_webview_focus": ok,
    "plugin:webview|webview_close": ok, tab_webview_can_go_back: () => false, is_window_maximized: () => window.__maximized === true,
    reload_tab_webview: ok, navigate_tab_webview: ok, show_tab_context_menu: ok, probe_tab_webviews: (a) => ({ probed: a.labels, unhealthy: [], failures: [] }),
  }`)}
`;

const problems = [];
const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
const page = await context.newPage();
page.on("console", (message) => message.type() === "error" && problems.push(`console error: ${message.text()}`));
page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
await page.route((url) => url.hostname !== "127.0.0.1", (route) => route.fulfill({ status: 200, body: "{}" }));
await page.addInitScript(PAGE_SETUP);

function expect(condition, text) {
  if (!condition) throw new Error(text);
}
const selectedName = () => page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute("aria-label"));
const tabNames = () => page.evaluate(() => [...document.querySelectorAll('[role="tab"]')].map((tab) => tab.getAttribute("aria-label")));
const calls = (cmd) => page.evaluate((name) => window.__bridgeCalls.filter((call) => call.cmd === name).map((call) => call.args), cmd);
// Whether an element is drawn whole inside the window and the list that clips it, and whether a
// click at its middle reaches it (not something drawn over it).
const hitAtMiddle = (locator, selector) =>
  locator.evaluate((element, closest) => {
    const box = element.getBoundingClientRect();
    const clip = element.closest('[role="tablist"]')?.getBoundingClientRect() ?? { left: 0, right: window.innerWidth };
    const visible = box.width > 0 && box.left >= Math.max(0, clip.left) - 1 && box.right <= Math.min(window.innerWidth, clip.right) + 1;
    const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest(closest);
    return { visible, reached: visible && at === element, left: box.left, right: box.right, clip: [clip.left, clip.right] };
  }, selector);
const references = join(root, "../tests/frontend/references");
// Share of pixels allowed to differ (anti-aliasing between font versions).
const PIXEL_TOLERANCE = 0.01;
const shot = async (name) => {
  await page.mouse.move(0, 700);
  const image = await page.screenshot({ animations: "disabled", caret: "hide" });
  if (shots) writeFileSync(join(shots, `${name}.png`), image);
  const reference = join(references, `${name}.png`);
  if (process.env.TESSARAN_UPDATE_REFERENCES === "1") {
    mkdirSync(references, { recursive: true });
    writeFileSync(reference, image);
    return;
  }
  expect(existsSync(reference), `no reference screenshot ${reference} (run with TESSARAN_UPDATE_REFERENCES=1)`);
  const share = await compareImages(image, readFileSync(reference));
  expect(share <= PIXEL_TOLERANCE, `${name}: ${(share * 100).toFixed(2)}% of the pixels differ from the reference`);
};

// Decodes both PNGs in a blank page of the same browser and counts differing pixels.
async function compareImages(a, b) {
  const blank = await context.newPage();
  try {
    return await blank.evaluate(async ([left, right]) => {
      const load = async (base64) => {
        const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${base64}`)).blob());
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context2d = canvas.getContext("2d");
        context2d.drawImage(bitmap, 0, 0);
        return context2d.getImageData(0, 0, bitmap.width, bitmap.height);
      };
      const [x, y] = await Promise.all([load(left), load(right)]);
      if (x.width !== y.width || x.height !== y.height) return 1;
      let differing = 0;
      for (let i = 0; i < x.data.length; i += 4) {
        const delta = Math.abs(x.data[i] - y.data[i]) + Math.abs(x.data[i + 1] - y.data[i + 1]) + Math.abs(x.data[i + 2] - y.data[i + 2]);
        if (delta > 48) differing += 1;
      }
      return differing / (x.width * x.height);
    }, [a.toString("base64"), b.toString("base64")]);
  } finally {
    await blank.close();
  }
}

const steps = [
  ["restores the strip and creates the active tab", async () => {
    await page.goto(`${origin}/index.html`, { waitUntil: "load" });
    await page.waitForSelector('[role="tablist"]', { timeout: 10000 });
    expect(JSON.stringify(await tabNames()) === JSON.stringify(["Home", "Explore", "Projects", "Library", "Tools", "Page 1", "Page 2", "Page 3"]), `tabs: ${await tabNames()}`);
    await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "create_tab_webview"), null, { timeout: 5000 });
    const created = await calls("create_tab_webview");
    expect(created[0].options.label === "tab-1-aaaaa" && created[0].options.focus === true, `created: ${JSON.stringify(created)}`);
    const logs = (await calls("log_shell_debug")).map((args) => args.message);
    expect(logs.some((line) => line.startsWith("restore: strip=[home=")), "no restore line");
    await page.evaluate(() => window.__deliver("tessaran://tab-load", { tabId: "tab-1-aaaaa", url: "https://www.tessaran.com/app/page-0", loaded: true, painted: true }));
    await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "plugin:webview|webview_show"), null, { timeout: 5000 });
    await shot("strip");
  }],
  ["click activates, middle click closes", async () => {
    await page.getByRole("tab", { name: "Page 2" }).click();
    expect((await selectedName()) === "Page 2", `selected ${await selectedName()}`);
    await page.getByRole("tab", { name: "Page 3" }).click({ button: "middle" });
    expect(!(await tabNames()).includes("Page 3"), "middle click did not close");
  }],
  ["rename with Enter and Escape", async () => {
    await page.getByRole("tab", { name: "Page 2" }).dblclick();
    await page.getByRole("textbox", { name: "Tab name" }).fill("Mine");
    await page.keyboard.press("Enter");
    expect((await tabNames()).includes("Mine"), "Enter did not rename");
    await page.getByRole("tab", { name: "Mine" }).dblclick();
    await page.getByRole("textbox", { name: "Tab name" }).fill("Other");
    await page.keyboard.press("Escape");
    expect((await tabNames()).includes("Mine") && !(await tabNames()).includes("Other"), "Escape did not cancel");
  }],
  ["drag reorders dynamic tabs", async () => {
    const from = await page.getByRole("tab", { name: "Mine" }).boundingBox();
    const to = await page.getByRole("tab", { name: "Page 1" }).boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(from.x + from.width / 2 - 10, from.y + from.height / 2, { steps: 2 });
    await page.mouse.move(to.x + 5, to.y + to.height / 2, { steps: 5 });
    await page.mouse.up();
    const names = await tabNames();
    expect(names.indexOf("Mine") < names.indexOf("Page 1"), `order after drag: ${names}`);
  }],
  ["keyboard-only walk", async () => {
    await page.getByRole("tab", { name: "Mine" }).focus();
    await page.keyboard.press("Home");
    expect((await selectedName()) === "Home", "Home key");
    await page.keyboard.press("ArrowRight");
    expect((await selectedName()) === "Explore", "ArrowRight");
    await page.keyboard.press("End");
    expect((await selectedName()) === "Page 1", "End key");
    // One tab stop for the whole strip: Tab leaves it for the next control.
    await page.keyboard.press("Tab");
    const next = await page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    expect(next === "New tab", `after the strip focus is on ${next}`);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll('[role="tab"]').length === 8);
    expect((await selectedName()) === "New tab", `new tab not selected: ${await selectedName()}`);
  }],
  ["an overlay takes focus and gives it back", async () => {
    await page.getByRole("tab", { name: "New tab" }).focus();
    const active = await page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]').dataset.tabId);
    await page.evaluate((tabId) => window.__deliver("tessaran://web-event", { tabId, name: "server-error-page", payload: { status: 503 }, sourceUrl: "" }), active);
    await page.getByRole("dialog", { name: "Tessaran hit a snag" }).waitFor({ timeout: 5000 });
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    expect(focused === "Retry now", `focus in the dialog: ${focused}`);
    await shot("server-error");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog").waitFor({ state: "detached", timeout: 5000 });
    // Focus goes back a task after the dialog leaves.
    const back = await page
      .waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "New tab", null, { timeout: 5000 })
      .then(() => "New tab", () => page.evaluate(() => document.activeElement?.getAttribute("aria-label")));
    expect(back === "New tab", `focus returned to ${back}`);
    expect((await calls("reload_tab_webview")).some((args) => args.label === active), "retry did not reload the tab");
  }],
  ["a narrow window keeps its window controls whole and on screen", async () => {
    // A tile narrower than the window's least width: the tabs give way, then the other tools,
    // never − □ ×, which a click at their middle reaches.
    for (const width of [640, 480, 360]) {
      await page.setViewportSize({ width, height: 560 });
      await page.waitForFunction((w) => window.innerWidth === w, width);
      for (const name of ["Menu", "Minimize", "Maximize", "Close"]) {
        const box = await page.getByRole("button", { name, exact: true }).boundingBox();
        expect(box && box.width >= 24 && box.x >= 0 && box.x + box.width <= width, `${width}: ${name} at ${JSON.stringify(box)}`);
        const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button")?.getAttribute("aria-label"), [box.x + box.width / 2, box.y + box.height / 2]);
        expect(hit === name, `${width}: a click on ${name} reaches ${hit}`);
      }
      // The strip (what holds the tab lists) ends before the controls and shows nothing past
      // its end: it scrolls, or its own tabs' list does, so no tab is cut off for good.
      const menu = await page.getByRole("button", { name: "Menu", exact: true }).boundingBox();
      const strip = await page.evaluate(() => {
        const element = document.querySelector('[role="tablist"]').parentElement;
        const box = element.getBoundingClientRect();
        const scrolls = [element, ...element.querySelectorAll('[role="tablist"]')].some((e) => window.getComputedStyle(e).overflowX !== "visible" && e.scrollWidth > e.clientWidth + 1);
        const spills = window.getComputedStyle(element).overflowX === "visible" && element.scrollWidth > element.clientWidth + 1;
        return { right: box.right, scrolls, spills };
      });
      expect(strip.right <= menu.x && !strip.spills, `${width}: the tabs reach under the window controls (${JSON.stringify(strip)}, Menu at ${menu.x})`);
      expect(strip.scrolls, `${width}: the tabs neither fit nor scroll`);
      // The active tab and "+" show and take a click where they are drawn.
      await page.waitForTimeout(400);
      const activeTab = page.locator('[role="tab"][aria-selected="true"]');
      for (const [what, locator, selector] of [["the active tab", activeTab, '[role="tab"]'], ['"+"', page.getByRole("button", { name: "New tab", exact: true }), "button"]]) {
        const hit = await hitAtMiddle(locator, selector);
        expect(hit.visible && hit.reached, `${width}: ${what} is not shown whole or takes no click (${JSON.stringify(hit)})`);
      }
      // Every tab, fixed or open, is reached by the mouse: through the arrows where it is scrolled away.
      const before = await selectedName();
      for (const name of await tabNames()) {
        const tab = page.getByRole("tab", { name, exact: true });
        for (let tries = 0; tries < 12 && !(await hitAtMiddle(tab, '[role="tab"]')).reached; tries += 1) {
          const [tabBox, listBox] = await Promise.all([tab.boundingBox(), tab.evaluate((element) => element.closest('[role="tablist"]').getBoundingClientRect().toJSON())]);
          const arrow = page.getByRole("button", { name: tabBox.x < listBox.x ? "Scroll tabs left" : "Scroll tabs right" });
          await arrow.click();
          await page.waitForTimeout(400);
        }
        const box = await tab.boundingBox();
        const reach = await hitAtMiddle(tab, '[role="tab"]');
        expect(reach.reached, `${width}: ${name} cannot be reached by the mouse (${JSON.stringify(reach)}, arrows: ${JSON.stringify(await page.evaluate(() => [...document.querySelectorAll("[aria-label^=\"Scroll tabs\"]")].map((e) => e.getAttribute("aria-label"))))})`);
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        expect((await selectedName()) === name, `${width}: a click on ${name} selected ${await selectedName()}`);
      }
      await page.getByRole("tab", { name: before, exact: true }).evaluate((element) => element.click());
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  }],
  ["□ draws the restore glyph while maximised, − drops its hover once minimised", async () => {
    await page.evaluate(() => {
      window.__maximized = true;
      window.dispatchEvent(new window.Event("resize"));
    });
    const restore = page.getByRole("button", { name: "Restore", exact: true });
    await restore.waitFor({ timeout: 5000 });
    expect((await restore.locator("svg").getAttribute("data-icon")) === "restore", "the Restore button still draws the maximise square");
    await page.evaluate(() => {
      window.__maximized = false;
      window.dispatchEvent(new window.Event("resize"));
    });
    await page.getByRole("button", { name: "Maximize", exact: true }).waitFor({ timeout: 5000 });
    const minimize = page.getByRole("button", { name: "Minimize", exact: true });
    const background = () => minimize.evaluate((element) => window.getComputedStyle(element).backgroundColor);
    const box = await minimize.boundingBox();
    await page.mouse.move(0, 700);
    const plain = await background();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 3 });
    await page.waitForTimeout(200);
    expect((await background()) !== plain, "− shows no hover colour under the pointer");
    await page.mouse.down();
    await page.waitForTimeout(100);
    await page.mouse.up();
    await page.waitForTimeout(200);
    expect((await background()) === plain, `− keeps its hover colour after minimising (${await background()})`);
    await page.mouse.move(box.x + box.width / 2 + 2, box.y + box.height / 2, { steps: 2 });
    await page.waitForTimeout(200);
    expect((await background()) !== plain, "− shows no hover colour once the pointer moves over it again");
    await page.mouse.move(0, 700);
  }],
];

for (const [name, run] of steps) {
  try {
    await run();
    console.log(`shell-window: ${name}: ok`);
  } catch (error) {
    problems.push(`${name}: ${error.message}`);
    console.log(`shell-window: ${name}: FAILED`);
  }
}
const violations = await page.evaluate(() => window.__cspViolations).catch(() => ["page gone"]);
for (const violation of violations) problems.push(`CSP violation: ${violation}`);
await context.close();
await stop();
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log("shell-window: all checks passed");
