// The windows' pages in Debian's Chromium, served as the program serves them, with a mock
// bridge: Preferences walked by keyboard only with the pending pane winning, the Sync pane
// adding three folders where one already exists locally, the add-folder dialog keeping its
// project list usable once the Tags row shows, the checklist overlay's
// ready/ack/measure answers, About's two-click clear, the feedback draft, and the shell
// window's update prompt (a required update, a refused install location). axe-core finds
// nothing on any of them, and there are no console errors or policy violations.

import { axeFindings, standInBridge, startHarness } from "./pageHarness.mjs";

const { origin, browser, stop } = await startHarness("windows");

const bridgeSetup = (answers) => `
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => window.__cspViolations.push(event.violatedDirective + " " + event.blockedURI));
  ${standInBridge(answers)}
`;

const COMMON = `
  log_shell_debug: () => null, set_shell_locale: () => null, collect_audit_event: () => null,
  load_shell_settings_snapshot: () => ({ values: {} }), save_shell_settings_snapshot: (a) => a.generation,
  "plugin:window|close": () => null, "plugin:window|is_visible": () => true, "plugin:window|show": () => null,
  "plugin:autostart|is_enabled": () => false,
  get_download_directory: () => ({ path: "/home/ana/Downloads", defaultPath: "/home/ana/Downloads", chosenPath: null, askEachTime: false }),
  get_notification_preferences: () => null, get_notification_readiness: () => ({ readable: true, authorized: true, determined: true, alertEnabled: true }),
  get_media_export_state: () => null,
  sync_get_activity: () => [], sync_take_pending_add_folder: () => null, sync_local_folder_size: () => ({ bytes: 0 }),
  sync_list_remote_projects: () => ({ data: [{ id: "p1", name: "Project one" }] }),
  sync_list_remote_folders: () => ({ data: [{ uuid: "f1", name: "One" }, { uuid: "f2", name: "Two" }, { uuid: "f3", name: "Three" }] }),
  sync_suggested_local_parent: () => "/home/ana/Tessaran",
  sync_estimate_selection: () => ({ files: 3, folders: 0, bytes: 2000000000, truncated: false }),
  sync_add_link: (a) => {
    if (a.folderReference === "f3" && !a.allowExisting) throw "sync-error:destination-not-empty:7";
    return { folderReference: a.folderReference, folderName: a.folderName, projectReference: a.projectReference, projectName: a.projectName, localPath: a.localParentPath + "/" + a.folderName };
  },
`;

// The shell window's page: the strip's commands, signed in, with the updater's answers added.
const MAIN = `
  ${COMMON}
  verify_tessaran_session: () => true, sync_intents_credentials: () => null, fetch_tessaran_user_summary: () => null,
  create_tab_webview: () => null, take_pending_job_result_opens: () => [], set_managed_webview_bounds: () => null,
  "plugin:webview|webview_show": () => null, "plugin:webview|webview_hide": () => null, "plugin:webview|set_webview_focus": () => null,
  "plugin:webview|webview_close": () => null, tab_webview_can_go_back: () => false, is_window_maximized: () => false,
  probe_tab_webviews: (a) => ({ probed: a.labels, unhealthy: [], failures: [] }),
  sync_get_state: () => ({ flagEnabled: false, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }),
  "plugin:updater|download_and_install": () => null, "plugin:process|restart": () => null,
`;

const problems = [];
const context = await browser.newContext({ viewport: { width: 900, height: 700 } });
await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.fulfill({ status: 200, body: "{}" }));

function expect(condition, text) {
  if (!condition) throw new Error(text);
}

async function open(search, answers) {
  const page = await context.newPage();
  page.on("console", (message) => message.type() === "error" && problems.push(`${search}: console error: ${message.text()}`));
  page.on("pageerror", (error) => problems.push(`${search}: page error: ${error.message}`));
  await page.addInitScript(bridgeSetup(answers));
  await page.goto(`${origin}/index.html${search}`, { waitUntil: "load" });
  return page;
}

async function checkAxe(page, state) {
  for (const finding of await axeFindings(page)) problems.push(`axe: ${state}: ${finding}`);
}

async function finish(page) {
  const violations = await page.evaluate(() => window.__cspViolations).catch(() => ["page gone"]);
  for (const violation of violations) problems.push(`CSP violation: ${violation}`);
  await page.close();
}

const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? "");
const shownPane = (page) => page.evaluate(() => document.querySelector("[data-pane]")?.getAttribute("data-pane"));

const steps = [
  ["the pending pane wins; every pane is reached by keyboard; Tab reaches Done", async () => {
    const page = await open("?view=preferences&pane=appearance", `{ ${COMMON}
      take_pending_settings_pane: (() => { let pending = "shortcuts"; return () => { const answer = pending; pending = null; return answer; }; })(),
      sync_get_state: () => ({ flagEnabled: true, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }),
    }`);
    await page.waitForFunction(() => document.querySelector("[data-pane]")?.getAttribute("data-pane") === "shortcuts", null, { timeout: 10000 });
    await page.getByRole("tab", { name: "Shortcuts" }).focus();
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press("ArrowDown");
      seen.push(await shownPane(page));
      await checkAxe(page, `preferences ${seen.at(-1)}`);
    }
    expect(JSON.stringify(seen) === JSON.stringify(["notifications", "sync", "general", "appearance", "tabs", "shortcuts"]), `panes: ${seen}`);
    let reached = false;
    for (let i = 0; i < 60 && !reached; i++) {
      await page.keyboard.press("Tab");
      reached = (await focusedText(page)) === "Done";
    }
    expect(reached, "Tab never reached Done");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "plugin:window|close"), null, { timeout: 5000 });
    await finish(page);
  }],
  ["one of three sync folders refused: two links, the prompt with its count, then synced into it", async () => {
    const page = await open("?view=sync", `{ ${COMMON}
      take_pending_settings_pane: () => null,
      sync_get_state: () => ({ flagEnabled: true, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }),
    }`);
    await page.getByRole("button", { name: "Add folder" }).click({ timeout: 10000 }).catch(async (error) => {
      throw new Error(`${error.message}; page: ${(await page.evaluate(() => document.body.innerText)).slice(0, 300)}`);
    });
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "Show folders of Project one" }).click();
    for (const name of ["One", "Two", "Three"]) await dialog.getByRole("checkbox", { name, exact: true }).check();
    await dialog.getByText("About 2 GB").waitFor({ timeout: 5000 });
    await dialog.getByRole("button", { name: "Sync", exact: true }).click();
    await dialog.getByText("Three (7 items)").waitFor({ timeout: 5000 });
    await checkAxe(page, "sync prompt");
    const rows = await page.evaluate(() => [...document.querySelectorAll("[data-link]")].map((row) => row.getAttribute("data-link")));
    expect(JSON.stringify(rows) === JSON.stringify(["f1", "f2"]), `rows: ${rows}`);
    await dialog.getByRole("button", { name: "Sync into existing folders" }).click();
    await page.locator('[data-link="f3"]').waitFor({ timeout: 5000 });
    const adds = await page.evaluate(() => window.__bridgeCalls.filter((call) => call.cmd === "sync_add_link").map((call) => call.args));
    expect(adds.length === 4 && adds[3].allowExisting === true, `adds: ${JSON.stringify(adds)}`);
    await checkAxe(page, "sync links");
    await finish(page);
  }],
  ["the add-folder dialog keeps room for several projects once the Tags row shows, Sync stays where it was; the dialog scrolls", async () => {
    const projects = Array.from({ length: 9 }, (_, i) => `{ id: "p${i}", name: "Project ${i}" }`).join(", ");
    const tags = Array.from({ length: 8 }, (_, i) => `{ id: ${i + 10}, name: "Tag ${i}", color: "#888" }`).join(", ");
    const page = await open("?view=sync", `{ ${COMMON}
      take_pending_settings_pane: () => null,
      sync_get_state: () => ({ flagEnabled: true, uploadsEnabled: true, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} }),
      sync_list_remote_projects: () => ({ data: [${projects}] }),
      sync_list_project_tags: () => new Promise((resolve) => {
        window.__releaseTags = () => resolve({ statuses: [{ id: 1, name: "Approved", color: "#0a0" }, { id: 2, name: "Needs review", color: "#aa0" }], tags: [${tags}] });
      }),
    }`);
    // The Sync window at its opening size.
    await page.setViewportSize({ width: 760, height: 560 });
    await page.getByRole("button", { name: "Add folder" }).click({ timeout: 10000 });
    const dialog = page.getByRole("dialog");
    const list = dialog.getByRole("list", { name: "Projects and folders" });
    await dialog.getByRole("checkbox", { name: "Project 0", exact: true }).check();
    // The tags arrive after the person has aimed at Sync: it stays where it was.
    await page.waitForFunction(() => typeof window.__releaseTags === "function", null, { timeout: 5000 });
    const sync = dialog.getByRole("button", { name: "Sync", exact: true });
    const aimed = await sync.boundingBox();
    await page.evaluate(() => window.__releaseTags());
    await dialog.locator('[data-tag-group="tag"]').waitFor({ timeout: 5000 });
    const after = await sync.boundingBox();
    expect(Math.abs(after.x - aimed.x) < 1 && Math.abs(after.y - aimed.y) < 1, `Sync moved from ${JSON.stringify(aimed)} to ${JSON.stringify(after)} when the tags showed`);
    const sizes = await list.evaluate((element) => ({ list: element.clientHeight, row: element.querySelector("li")?.getBoundingClientRect().height ?? 0 }));
    expect(sizes.row > 0 && sizes.list >= 4 * sizes.row, `the project list is ${sizes.list} px high for rows of ${sizes.row} px`);
    const scrolls = await dialog.evaluate((element) => element.scrollHeight > element.clientHeight);
    expect(scrolls, "the dialog does not scroll although its rows do not fit");
    await finish(page);
  }],
  ["the checklist overlay says ready, acknowledges a snapshot and measures its panel", async () => {
    const page = await open("?view=desktop-overlay", `{ ${COMMON} }`);
    await page.waitForFunction(() => window.__emitted.some((entry) => entry.payload?.type === "ready"), null, { timeout: 10000 });
    await page.evaluate(() =>
      window.__deliver("tessaran://checklist-dock-state", {
        rows: [{ id: "downloads", done: false }, { id: "notifications", done: false }, { id: "import", done: true }],
        folded: false, foldToken: 0, theme: "dark", mac: false, downloadsPath: "/home/ana/Downloads", syncLatestLink: null, syncOpenFailed: false, seq: 1,
      }),
    );
    await page.getByText("Make yourself at home").waitFor({ timeout: 5000 });
    await page.waitForFunction(() => window.__emitted.some((entry) => entry.payload?.type === "measure" && entry.payload.height > 0), null, { timeout: 5000 });
    const acks = await page.evaluate(() => window.__emitted.filter((entry) => entry.payload?.type === "ack").map((entry) => entry.payload.seq));
    expect(acks.includes(1), `acks: ${acks}`);
    await checkAxe(page, "checklist overlay");
    const targets = await page.evaluate(() => [...new Set(window.__emitted.map((entry) => entry.target))]);
    expect(JSON.stringify(targets) === JSON.stringify(["main"]), `sent to ${targets}`);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__emitted.some((entry) => entry.payload?.type === "row" && entry.payload.id === "downloads" && !entry.payload.pointer), null, { timeout: 5000 });
    await finish(page);
  }],
  ["About's clear needs two clicks, and losing focus in between undoes the first", async () => {
    const page = await open("?view=about", `{ ${COMMON} clear_app_data: () => null }`);
    const clear = page.getByRole("button", { name: "Clear app data" });
    await clear.click({ timeout: 10000 });
    await page.getByRole("button", { name: "Click again to confirm" }).waitFor({ timeout: 5000 });
    await checkAxe(page, "about confirming");
    await page.keyboard.press("Shift+Tab");
    await clear.waitFor({ timeout: 5000 });
    await clear.click();
    await page.getByRole("button", { name: "Click again to confirm" }).click();
    await page.getByRole("button", { name: "Cleared" }).waitFor({ timeout: 5000 });
    const clears = await page.evaluate(() => window.__bridgeCalls.filter((call) => call.cmd === "clear_app_data").length);
    expect(clears === 1, `clear_app_data called ${clears} times`);
    await finish(page);
  }],
  ["the feedback draft survives a reload, and the 4,001st character is refused", async () => {
    const page = await open("?view=feedback", `{ ${COMMON} send_log_report: () => ({ delivered: true }) }`);
    const box = page.getByRole("textbox", { name: "Your feedback" });
    await box.fill("x".repeat(3999), { timeout: 10000 });
    await box.press("End");
    await page.keyboard.type("yz");
    const typed = await box.inputValue();
    expect(typed.length === 4000 && typed.endsWith("y"), `after typing: ${typed.length} characters ending ${typed.slice(-2)}`);
    await page.getByText("4,000 / 4,000").waitFor({ timeout: 5000 });
    await checkAxe(page, "feedback full");
    await page.reload({ waitUntil: "load" });
    await box.waitFor({ timeout: 10000 });
    const restored = await box.inputValue();
    expect(restored === typed, `after reload: ${restored.length} characters`);
    await finish(page);
  }],
  ["with sync off the tour has four steps and finishing it is recorded", async () => {
    const page = await open("", `{ ${MAIN}
      "plugin:updater|check": () => null,
      get_onboarding_heroes: () => ({}), prefetch_onboarding_heroes: () => null,
      get_onboarding_status: () => ({ completed: false, checklist: null, progress: { import: false, downloads: false } }),
      complete_onboarding: () => null,
    }`);
    await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "create_tab_webview"), null, { timeout: 10000 });
    const created = await page.evaluate(() => window.__bridgeCalls.find((call) => call.cmd === "create_tab_webview").args.options);
    await page.evaluate(({ label, url }) => window.__deliver("tessaran://tab-load", { tabId: label, url, loaded: true, painted: true }), created);
    const tour = page.getByRole("dialog", { name: "Welcome tour" });
    await tour.waitFor({ timeout: 10000 });
    const dots = await tour.getByRole("button", { name: /^Go to step \d of 4$/ }).count();
    expect(dots === 4, `${dots} step buttons for four steps`);
    await checkAxe(page, "tour");
    await tour.getByRole("button", { name: "Show me around" }).click();
    for (const title of ["Choose where downloads go", "Work faster with shortcuts"]) {
      await tour.getByText(title).waitFor({ timeout: 5000 });
      await tour.getByRole("button", { name: "Next", exact: true }).click();
    }
    await tour.getByText("Bring in your own files").waitFor({ timeout: 5000 });
    await tour.getByRole("button", { name: "Start creating" }).click();
    await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "complete_onboarding"), null, { timeout: 5000 });
    await finish(page);
  }],
  ["a required update ignores Escape", async () => {
    const page = await open("", `{ ${MAIN}
      "plugin:updater|check": () => ({ version: "9.0.0", currentVersion: "1.5.0", body: "- Faster start", rawJson: { minimumSupportedVersion: "9.0.0" } }),
      get_updater_install_location: () => "applications",
    }`);
    const dialog = page.getByRole("dialog", { name: "Update required" });
    await dialog.waitFor({ timeout: 10000 });
    await checkAxe(page, "required update");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    expect(await dialog.isVisible(), "Escape closed a required update");
    expect((await dialog.getByRole("button", { name: "Next start" }).count()) === 0, "a required update offers Next start");
    await finish(page);
  }],
  ["an install location under app translocation is refused without downloading", async () => {
    const page = await open("", `{ ${MAIN}
      "plugin:updater|check": () => ({ version: "9.0.0", currentVersion: "1.5.0", body: "", rawJson: {} }),
      get_updater_install_location: () => "app-translocation",
    }`);
    await page.getByRole("dialog", { name: "Update available" }).getByRole("button", { name: "Update now" }).click({ timeout: 10000 });
    await page.getByRole("dialog", { name: "Tessaran can’t update from here" }).waitFor({ timeout: 5000 });
    await checkAxe(page, "install location refused");
    const downloads = await page.evaluate(() => window.__bridgeCalls.filter((call) => call.cmd === "plugin:updater|download_and_install").length);
    expect(downloads === 0, `downloaded ${downloads} times`);
    await finish(page);
  }],
];

for (const [name, run] of steps) {
  try {
    await run();
    console.log(`windows: ${name}: ok`);
  } catch (error) {
    problems.push(`${name}: ${error.message}`);
    console.log(`windows: ${name}: FAILED`);
  }
}
await context.close();
await stop();
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
console.log("windows: all checks passed");
