// Loads the pages in Debian's Chromium exactly as the program serves them: the native
// asset scheme (tools/page_server, the embedded build, its nonces, hashes and policy)
// answers every request behind a 127.0.0.1 HTTP server. A mock bridge is injected at
// document start as the shell injects its bridge runtime. Fails on any console error,
// page error or policy violation, or when a view does not boot.

import { Buffer } from "node:buffer";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { join, resolve } from "node:path";
import { standInBridge } from "./pageHarness.mjs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = resolve(fileURLToPath(import.meta.url), "../..");
const pageServerPath = process.env.TESSARAN_PAGE_SERVER ?? join(root, "../build/dev/tools/page_server/tessaran_page_server");
const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

if (!existsSync(pageServerPath)) {
  console.error(`boot-check: ${pageServerPath} is missing; build the program (cmake --build --preset dev) or set TESSARAN_PAGE_SERVER`);
  process.exit(1);
}

// One request line in, one answer line out, in order.
const pageServer = spawn(pageServerPath, [], { stdio: ["pipe", "pipe", "inherit"] });
const waiting = [];
createInterface({ input: pageServer.stdout }).on("line", (line) => waiting.shift()?.(JSON.parse(line)));
pageServer.on("exit", (code) => {
  for (const answer of waiting.splice(0)) answer({ status: 500, headers: [], body: "" });
  if (code) console.error(`boot-check: the page server exited with ${code}`);
});
const askPageServer = (path) =>
  new Promise((answer) => {
    waiting.push(answer);
    pageServer.stdin.write(`${path}\n`);
  });

let shippedPolicy = "";
const server = createServer((request, response) => {
  const url = new URL(request.url, "http://127.0.0.1");
  askPageServer(url.pathname + url.search).then(({ status, headers, body }) => {
    for (const [name, value] of headers) if (name === "Content-Security-Policy") shippedPolicy ||= value;
    response.writeHead(status, Object.fromEntries(headers));
    response.end(Buffer.from(body, "base64"));
  });
});

await new Promise((done) => server.listen(0, "127.0.0.1", done));
const origin = `http://127.0.0.1:${server.address().port}`;

// Collects policy violations, and (with the runtime) stands in for the bridge.
const PAGE_SETUP = `
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__cspViolations.push(event.violatedDirective + " " + event.blockedURI);
  });
  if (window.__withRuntime) ${standInBridge(`{
      "log_shell_debug": () => null,
      "load_shell_settings_snapshot": () => ({ values: { "tessaran.desktop.locale": "en_US" } }),
      "save_shell_settings_snapshot": (args) => args.generation,
      "set_shell_locale": () => null,
      "collect_audit_event": () => null,
      "plugin:window|is_visible": () => true,
      "plugin:window|close": () => null,
    }`)}
`;

// launch() gives the browser a fresh profile of its own each run.
const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});

const failures = [];
async function check(name, { view, runtime, theme }, verify) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console error: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  page.scripts = [];
  page.on("request", (request) => request.resourceType() === "script" && page.scripts.push(new URL(request.url()).pathname));
  // Nothing leaves the machine: requests to other hosts (only made after the policy let
  // them through) are answered here and recorded.
  const outside = [];
  await page.route((url) => url.hostname !== "127.0.0.1", (route) => {
    outside.push(route.request().url());
    return route.fulfill({ status: 200, headers: { "Access-Control-Allow-Origin": "*" }, body: "{}" });
  });
  page.outsideRequests = outside;
  await page.addInitScript(`window.__withRuntime = ${runtime ? "true" : "false"};` + (theme ? `localStorage.setItem("tessaran.desktop.theme", ${JSON.stringify(theme)});` : "") + PAGE_SETUP);
  try {
    await page.goto(`${origin}/index.html${view ? `?view=${view}` : ""}`, { waitUntil: "load" });
    await page.waitForFunction(() => document.getElementById("root")?.childElementCount > 0 || document.documentElement.hasAttribute("data-overlay"), null, { timeout: 10000 });
    await verify(page);
    const violations = await page.evaluate(() => window.__cspViolations);
    for (const violation of violations) problems.push(`CSP violation: ${violation}`);
  } catch (error) {
    problems.push(`${error.message}`);
  }
  await context.close();
  if (problems.length > 0) failures.push(`${name}:\n  ${problems.join("\n  ")}`);
  console.log(`boot-check: ${name}: ${problems.length === 0 ? "ok" : "FAILED"}`);
}

function expect(condition, text) {
  if (!condition) throw new Error(text);
}

await check("main view with the runtime", { runtime: true }, async (page) => {
  await page.waitForFunction(() => window.__bridgeCalls.some((call) => call.cmd === "set_shell_locale"), null, { timeout: 5000 });
  const calls = await page.evaluate(() => window.__bridgeCalls);
  const logs = calls.filter((call) => call.cmd === "log_shell_debug").map((call) => call.args.message);
  expect(logs.some((line) => /^startup: frontend-executed epoch_ms=\d+$/.test(line)), `no frontend-executed line in ${JSON.stringify(logs)}`);
  expect(logs.includes("settings-snapshot: seeded"), `the settings snapshot was not seeded: ${JSON.stringify(logs)}`);
  const locale = calls.find((call) => call.cmd === "set_shell_locale").args;
  expect(locale.locale === "en_US" && locale.copy.menus.app.quit === "Quit {appName}", "set_shell_locale did not carry the English native copy");
  const state = await page.evaluate(() => ({ theme: document.documentElement.dataset.theme, lang: document.documentElement.lang, loader: document.documentElement.hasAttribute("data-boot-loader") }));
  expect(state.theme === "dark" && state.lang === "en-US" && !state.loader, `unexpected root state ${JSON.stringify(state)}`);
});

// The crash DSN baked into the pages must be reachable under the shipped policy.
{
  await check("a crash report passes the shipped policy", { view: "about", runtime: true }, async (page) => {
    await page.waitForFunction(() => !document.getElementById("boot-loader"), null, { timeout: 5000 });
    await page.evaluate(() => window.dispatchEvent(new ErrorEvent("error", { error: new Error("boot-check probe") })));
    const deadline = Date.now() + 5000;
    while (!page.outsideRequests.some((url) => /\/api\/\d+\/envelope\/\?sentry_key=/.test(url)) && Date.now() < deadline) {
      await page.waitForTimeout(50);
    }
    expect(page.outsideRequests.some((url) => /\/api\/\d+\/envelope\/\?sentry_key=/.test(url)), `no crash envelope was sent: ${JSON.stringify(page.outsideRequests)}`);
  });
}

await check("main view in a plain browser, light theme", { runtime: false, theme: "light" }, async (page) => {
  const theme = await page.evaluate(() => document.documentElement.dataset.theme);
  expect(theme === "light", `theme bootstrap did not run: data-theme=${theme}`);
});

await check("about window: boot loader until ready", { view: "about", runtime: true }, async (page) => {
  await page.waitForFunction(() => !document.getElementById("boot-loader"), null, { timeout: 5000 });
  const calls = await page.evaluate(() => window.__bridgeCalls.map((call) => call.cmd));
  expect(calls.includes("collect_audit_event"), "desktop_window_opened was not mirrored to the audit collector");
  // Each view is a chunk of its own: this window loads its page and no other.
  const views = page.scripts.map((path) => /\/assets\/(main|about|feedback|preferences|sync|desktop-overlay)-[^/]*\.js$/.exec(path)?.[1]).filter(Boolean);
  expect(views.length === 1 && views[0] === "about", `view chunks loaded: ${JSON.stringify(page.scripts)}`);
});

await check("desktop overlay", { view: "desktop-overlay", runtime: true }, async (page) => {
  const overlay = await page.evaluate(() => ({
    marked: document.documentElement.hasAttribute("data-overlay"),
    background: document.documentElement.style.backgroundColor,
    menuBlocked: !document.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
  }));
  expect(overlay.marked && overlay.background === "transparent" && overlay.menuBlocked, `overlay not set up: ${JSON.stringify(overlay)}`);
});

await browser.close();
server.close();
pageServer.stdin.end();
console.log(`boot-check: served under ${shippedPolicy}`);

if (failures.length > 0) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log("boot-check: all views booted");
