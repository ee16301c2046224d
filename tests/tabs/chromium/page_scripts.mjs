// The tabs' page scripts in Debian Chromium (playwright-core) on fixture pages of the
// product host, which never leave the browser (every request is answered by a route).
// Usage: node page_scripts.mjs <frontend dir> <scripts.json> <scenario>
// scripts.json: {"token": "...", "scripts": {"<label>": ["<wrapped script>", ...]}}
// Shell messages are read from the browser's navigation requests (CDP), or from a
// stand-in page bridge where a scenario gives one. Exits 1 with the failures listed.

import { createRequire } from "module";
import { readFileSync } from "fs";

const [frontendDir, scriptsPath, scenario] = process.argv.slice(2);
const require = createRequire(`${frontendDir}/package.json`);
const { chromium } = require("playwright-core");
const { token, scripts } = JSON.parse(readFileSync(scriptsPath, "utf8"));

const ORIGIN = "https://www.tessaran.com";
const failures = [];
const check = (condition, text) => {
  if (!condition) failures.push(text);
};
const equal = (actual, expected, text) =>
  check(JSON.stringify(actual) === JSON.stringify(expected), `${text}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function openTab({ label, pages, path, userAgent, bridge = false, waitUntil = "load" }) {
  const context = await browser.newContext({
    userAgent: userAgent ?? "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36 TessaranDesktop/1.5.0"
  });
  const page = await context.newPage();
  const messages = [];
  const cdp = await context.newCDPSession(page);
  await cdp.send("Page.enable");
  cdp.on("Page.frameRequestedNavigation", (event) => {
    if (/^tessaran-[a-z-]+:/.test(event.url)) messages.push(event.url);
  });
  await page.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    const body = pages[url.pathname] ?? "<!doctype html><html><body><p>page</p></body></html>";
    return route.fulfill({ status: 200, contentType: "text/html", body });
  });
  if (bridge === "binding") {
    // A stand-in for the platform's page bridge that hands each message straight to the
    // test: no navigation is ever started, so user gestures cannot launch anything.
    await page.exposeBinding("__recordShellMessage", (source, url) => messages.push(url));
    await page.addInitScript(() => {
      window.__TESSARAN_BRIDGE__ = Object.freeze({ shellMessage: (url) => window.__recordShellMessage(url) });
    });
  } else if (bridge) {
    // A stand-in for the platform's page bridge: records each message with the task it came in.
    await page.addInitScript(() => {
      // Messages of one task share a number: it moves on in a microtask, which runs
      // before the next task.
      let task = 0;
      let moving = false;
      window.__bridgeMessages = [];
      window.__TESSARAN_BRIDGE__ = Object.freeze({
        shellMessage: (url) => {
          window.__bridgeMessages.push({ url, task });
          if (moving) return;
          moving = true;
          queueMicrotask(() => {
            task += 1;
            moving = false;
          });
        }
      });
    });
  }
  for (const script of scripts[label]) await page.addInitScript(script);
  await page.goto(`${ORIGIN}${path}`, { waitUntil, timeout: 90_000 });
  return { page, messages, context };
}

const parse = (text) => {
  const url = new URL(text);
  const params = Object.fromEntries(url.searchParams.entries());
  return { base: `${url.protocol}//${url.host}`, params, keys: [...url.searchParams.keys()] };
};
const webEvents = (messages) =>
  messages
    .map(parse)
    .filter((m) => m.base === "tessaran-web-event://emit")
    .map((m) => ({ name: m.params.name, payload: JSON.parse(m.params.payload), bridge: m.params.bridge }));
const waitFor = async (predicate, limit = 5000) => {
  for (let waited = 0; waited < limit && !predicate(); waited += 25) await sleep(25);
};

const scenarios = {
  async events() {
    const { page, messages } = await openTab({ label: "tab-x", pages: {}, path: "/app/x" });
    await page.evaluate(() => {
      for (const n of [1, 2, 3]) {
        window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "probe-event", payload: { n } } }));
      }
      // Dropped: a capital letter, two hyphens, empty, 65 characters, an unserialisable payload.
      for (const name of ["Probe", "a--b", "", "a".repeat(65)]) {
        window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name, payload: null } }));
      }
      const cyclic = {};
      cyclic.self = cyclic;
      window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "cyclic", payload: cyclic } }));
    });
    await waitFor(() => webEvents(messages).length >= 3);
    await sleep(200);
    const events = webEvents(messages);
    equal(events.map((e) => e.payload), [{ n: 1 }, { n: 2 }, { n: 3 }], "three events leave as three URLs in order");
    check(events.every((e) => e.bridge === token), "each carries the bridge token");
    equal(parse(messages.find((m) => m.startsWith("tessaran-web-event:"))).keys, ["name", "payload", "bridge"],
      "the parameters in order");

    // The payload limit counts UTF-8 bytes: 16384 passes, 16385 is dropped.
    await page.evaluate(() => {
      const text = (n) => "é".repeat((n - 2) / 2); // a JSON string of n bytes
      window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "big", payload: text(16384) } }));
      window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "bigger", payload: text(16384) + "x" } }));
    });
    await sleep(300);
    equal(webEvents(messages).map((e) => e.name).slice(3), ["big"], "the payload limit");

    // With the page bridge: one message per task, in order.
    const bridged = await openTab({ label: "tab-x", pages: {}, path: "/app/x", bridge: true });
    const sameTask = await bridged.page.evaluate(() => {
      window.__bridgeMessages.length = 0;
      window.prerenderReady = false;
      for (const n of [1, 2, 3]) {
        window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "probe-event", payload: { n } } }));
      }
      return window.__bridgeMessages.filter((m) => m.url.startsWith("tessaran-web-event:")).length;
    });
    equal(sameTask, 1, "one message in the dispatching task");
    await sleep(200);
    const delivered = (await bridged.page.evaluate(() => window.__bridgeMessages)).filter((m) =>
      m.url.startsWith("tessaran-web-event:")
    );
    equal(delivered.map((m) => JSON.parse(new URL(m.url).searchParams.get("payload")).n), [1, 2, 3], "the rest follow in order");
    equal(new Set(delivered.map((m) => m.task)).size, 3, "each in a task of its own");
    equal(bridged.messages.filter((m) => m.startsWith("tessaran-web-event:")).length, 0, "no navigation with a bridge");
  },

  async ready() {
    // No #app: ready once the document is complete, once per URL.
    const plain = await openTab({ label: "tab-x", pages: {}, path: "/app/plain" });
    await waitFor(() => plain.messages.length > 0);
    await sleep(300);
    const readies = plain.messages.map(parse).filter((m) => m.base === "tessaran-ready://loaded");
    equal(readies.length, 1, "a plain document is signalled once");
    equal(readies[0]?.params.url, `${ORIGIN}/app/plain`, "with its URL");
    equal(readies[0]?.params.bridge, token, "and the token");

    // With #app: only once window.prerenderReady is true.
    const app = await openTab({
      label: "tab-x",
      pages: { "/app/spa": "<!doctype html><html><body><div id=app></div></body></html>" },
      path: "/app/spa"
    });
    await sleep(400);
    equal(app.messages.length, 0, "an app document waits for prerenderReady");
    await app.page.evaluate(() => {
      window.prerenderReady = true;
    });
    await waitFor(() => app.messages.length > 0);
    await sleep(300);
    equal(app.messages.length, 1, "then it is signalled once");
    // A single-page move to a new URL is signalled again.
    await app.page.evaluate(() => history.pushState(null, "", "/app/spa/next"));
    await waitFor(() => app.messages.length > 1);
    equal(parse(app.messages[1] ?? "tessaran-ready://none").params.url, `${ORIGIN}/app/spa/next`, "the new URL is signalled");
  },

  async shortcuts() {
    const { page, messages } = await openTab({ label: "tab-x", pages: {}, path: "/app/x", bridge: "binding" });
    await page.click("p");
    await page.keyboard.press("Control+2");
    await page.keyboard.press("Control+Shift+Digit2");
    await page.keyboard.press("Control+Equal");
    await waitFor(() => webEvents(messages).length >= 2);
    await sleep(200);
    equal(
      webEvents(messages).map((e) => [e.name, e.payload]),
      [
        ["tab-switch-shortcut", { index: 2 }],
        ["interface-scale-shortcut", { step: 1 }]
      ],
      "Control+2 switches, Control+Shift+2 sends nothing, Control+= scales"
    );
  },

  async links() {
    const link = (href, text) => `<a href="${href}" style="display:block;height:40px">${text}</a>`;
    const pages = {
      "/app/projects": `<!doctype html><body>${link("/app/projects/abc", "own")}${link("/explore", "explore")}</body>`,
      "/app": `<!doctype html><body>${link("/explore", "explore")}${link("/app", "home")}${link("https://other.example/x", "other")}</body>`
    };
    // Clicks wait for the page's ready message.
    const settled = (tab) => waitFor(() => tab.messages.some((m) => m.startsWith("tessaran-ready:")));
    const projects = await openTab({ label: "projects", pages, path: "/app/projects", bridge: "binding" });
    await settled(projects);
    await projects.page.click("text=own", { modifiers: ["Control"] });
    await waitFor(() => projects.messages.length > 0);
    const forced = projects.messages.map(parse).filter((m) => m.base === "tessaran-tab://open");
    equal(forced.map((m) => m.params), [{ url: `${ORIGIN}/app/projects/abc`, focus: "0", force: "1", bridge: token }],
      "Control+click in the own section opens a forced tab");
    // Clicks the scripts leave alone reach the page unprevented (the page then keeps them
    // from navigating, so the check does not race the load).
    const passThrough = (tab) =>
      tab.page.evaluate(() => {
        window.__passed = [];
        document.addEventListener("click", (event) => {
          window.__passed.push(event.defaultPrevented ? "prevented" : event.target.textContent);
          event.preventDefault();
        });
      });
    await passThrough(projects);
    await projects.page.click("text=own");
    equal(await projects.page.evaluate(() => window.__passed), ["own"], "a plain click in the own section stays");
    equal(projects.messages.filter((m) => m.startsWith("tessaran-tab:")).length, 1, "and opens no tab");

    const home = await openTab({ label: "home", pages, path: "/app", bridge: "binding" });
    await settled(home);
    await home.page.click("text=explore");
    await waitFor(() => home.messages.some((m) => m.startsWith("tessaran-tab:")));
    equal(home.messages.map(parse).filter((m) => m.base === "tessaran-tab://open").map((m) => m.params),
      [{ url: `${ORIGIN}/explore`, focus: "1", bridge: token }], "home opens another section in a new tab with focus");
    equal(home.page.url(), `${ORIGIN}/app`, "and stays where it is");
    await home.page.click("text=explore", { button: "right" });
    await waitFor(() => home.messages.some((m) => m.startsWith("tessaran-link-context:")));
    const menu = home.messages.map(parse).find((m) => m.base === "tessaran-link-context://open");
    equal(menu && menu.keys, ["url", "x", "y", "bridge"], "a right click sends the link menu");
    await passThrough(home);
    await home.page.click("text=home");
    equal(await home.page.evaluate(() => window.__passed), ["home"], "a link to /app navigates in place");
    equal(home.messages.filter((m) => m.startsWith("tessaran-tab:")).length, 1, "and opens no tab");
  },

  async moduleFailure() {
    const { page, messages } = await openTab({ label: "tab-x", pages: {}, path: "/app/x" });
    await page.evaluate(() => {
      Promise.reject(new TypeError("Failed to fetch dynamically imported module: https://cdn.tessaran.com/assets/Board-1a2b.js?v=1"));
      Promise.reject(new TypeError("Failed to fetch dynamically imported module: https://cdn.tessaran.com/assets/Other-3c.js"));
    });
    await waitFor(() => webEvents(messages).length > 0);
    await sleep(300);
    const reports = webEvents(messages).filter((e) => e.name === "product-module-failure");
    equal(reports.length, 1, "one report per document");
    const report = reports[0]?.payload ?? {};
    equal(Object.keys(report), [
      "schema", "kind", "cause", "asset", "parserModulePreloadTarget", "sourceAsset", "entryAsset", "owner", "navigation",
      "engine", "modulePreloadGuard", "resourceCount", "scriptCount", "styleCount", "latestResourceAgeMs",
      "modulePreloadCount", "ready", "ageMs"
    ], "the keys in order");
    equal([report.kind, report.cause, report.asset, report.owner, report.engine],
      ["dynamic-import-error", "dynamic-import", "Board-1a2b.js", "shell", "chromium"], "what it says");
    const refused = await page.evaluate(() => window.__tessaranDesktop.handleModuleFailure("module-script-error", "x"));
    equal(refused, false, "handleModuleFailure refuses other kinds");

    // Without the product token in the user agent nothing of it runs.
    const plain = await openTab({ label: "tab-x", pages: {}, path: "/app/x", userAgent: "Mozilla/5.0 Chrome/120" });
    equal(await plain.page.evaluate(() => typeof window.__tessaranDesktop.handleModuleFailure), "undefined",
      "no boot monitor without the token");
  },

  async urlReporter() {
    // The ready message for the new URL goes out first; the URL report still follows.
    const { page, messages } = await openTab({
      label: "tab-x",
      pages: { "/app/spa": "<!doctype html><html><body><div id=app></div><script>prerenderReady = true</script></body></html>" },
      path: "/app/spa",
      // The app page is ready before its load event: the ready message's navigation can then
      // leave a wait for "load" hanging, so the scenario waits for the message itself.
      waitUntil: "commit"
    });
    await waitFor(() => messages.length > 0);
    await page.evaluate(() => history.pushState(null, "", "/app/spa/2"));
    await waitFor(() => webEvents(messages).length > 0);
    equal(webEvents(messages).map((e) => [e.name, e.payload]), [["tab-url-changed", null]], "the URL change is reported");
    equal(messages.map(parse).filter((m) => m.base === "tessaran-ready://loaded").length, 2, "both URLs were signalled ready");
  },

  async tokenStaysHidden() {
    // Page code that replaces the URL helpers after the scripts ran never sees the token.
    const { page, messages } = await openTab({
      label: "tab-x",
      pages: {
        "/app/x": `<!doctype html><body><script>
          window.__seen = [];
          const append = URLSearchParams.prototype.append;
          URLSearchParams.prototype.append = function (k, v) { window.__seen.push(String(v)); return append.call(this, k, v); };
          URLSearchParams.prototype.set = function (k, v) { window.__seen.push(String(v)); };
          URLSearchParams.prototype.toString = function () { window.__seen.push("toString"); return ""; };
          window.URL = function () { window.__seen.push("URL"); };
          window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name: "probe", payload: 1 } }));
        </script></body>`
      },
      path: "/app/x",
      waitUntil: "commit"
    });
    await waitFor(() => webEvents(messages).length > 0);
    equal(webEvents(messages)[0]?.bridge, token, "the message still carries the token");
    const seen = await page.evaluate(() => window.__seen);
    check(!seen.some((v) => v.includes(token)), "the page saw no token");
  }
};

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  if (!scenarios[scenario]) throw new Error(`no scenario ${scenario}`);
  await scenarios[scenario]();
} catch (error) {
  failures.push(String(error && error.stack ? error.stack : error));
} finally {
  await browser.close();
}
if (failures.length > 0) {
  console.log(failures.join("\n"));
  process.exit(1);
}
console.log("ok");
