// The scripts the tab commands evaluate, in Debian Chromium (playwright-core), on
// fixture pages of the product host answered by routes (nothing leaves the browser).
// Usage: node command_scripts.mjs <frontend dir> <scripts.json> <scenario>
// scripts.json: {"navigate": {"<target>|<documentLoad>": script}, "creation": {"<url>": script},
//                "fixed": {"<name>": script}, "probe": script}. Exits 1 with the failures listed.

import { createRequire } from "module";
import { readFileSync } from "fs";

const [frontendDir, scriptsPath, scenario] = process.argv.slice(2);
const require = createRequire(`${frontendDir}/package.json`);
const { chromium } = require("playwright-core");
const scripts = JSON.parse(readFileSync(scriptsPath, "utf8"));

const ORIGIN = "https://www.tessaran.com";
const failures = [];
const check = (condition, text) => {
  if (!condition) failures.push(text);
};
const equal = (actual, expected, text) =>
  check(
    JSON.stringify(actual) === JSON.stringify(expected),
    `${text}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`
  );
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every page of the host is the fixture given for its path, else a plain page that
// records the page global the navigation scripts call.
const plain = `<!doctype html><html><body><p>page</p><script>
  window.__begun = [];
  window.__popstates = 0;
  window.__tessaranDesktopBeginNavigation = (href) => window.__begun.push(href);
  window.addEventListener("popstate", () => { window.__popstates += 1; });
</script></body></html>`;

async function openPage(path, pages = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    return route.fulfill({ status: 200, contentType: "text/html", body: pages[url.pathname] ?? plain });
  });
  await page.goto(`${ORIGIN}${path}`, { waitUntil: "load", timeout: 90_000 });
  return page;
}

// Runs `script` and tells how the page moved: in place (same document, a history entry
// pushed, popstate), a new document by assign (one entry more) or by replace.
async function movement(page, script) {
  await page.evaluate(() => {
    window.__sameDocument = true;
    sessionStorage.setItem("lengthBefore", String(history.length));
  });
  const loaded = page.waitForEvent("load", { timeout: 1500 }).catch(() => null);
  await page.evaluate(script);
  await Promise.race([loaded, sleep(1600)]);
  await sleep(100);
  return page.evaluate(() => ({
    same: window.__sameDocument === true,
    path: location.pathname,
    added: history.length - Number(sessionStorage.getItem("lengthBefore")),
    begun: window.__begun.length,
    popstates: window.__popstates
  }));
}

const scenarios = {
  async navigation() {
    const cases = [
      ["/de/app/projects", "https://www.tessaran.com/de/app/library", false, "inPlace"],
      ["/de/app/projects", "https://www.tessaran.com/app/library", false, "assign"],
      ["/pricing", "https://www.tessaran.com/app", false, "assign"],
      ["/app/projects", "https://www.tessaran.com/app//", false, "inPlace"],
      ["/app/projects", "https://www.tessaran.com/application", false, "assign"],
      ["/de", "https://www.tessaran.com/de/app/projects?x=1", false, "assign"],
      ["/app/projects", "https://www.tessaran.com/app/library", true, "replace"]
    ];
    for (const [from, target, documentLoad, expected] of cases) {
      const page = await openPage(from);
      const script = scripts.navigate[`${target}|${documentLoad}`];
      check(typeof script === "string", `a script for ${target}`);
      const moved = await movement(page, script);
      const label = `${from} -> ${target} documentLoad=${documentLoad}`;
      equal(moved.path, new URL(target).pathname, `${label}: arrives`);
      if (expected === "inPlace") {
        check(moved.same && moved.added === 1 && moved.popstates === 1 && moved.begun === 1, `${label}: in place ${JSON.stringify(moved)}`);
      } else if (expected === "assign") {
        check(!moved.same && moved.added === 1, `${label}: a full load ${JSON.stringify(moved)}`);
      } else {
        check(!moved.same && moved.added === 0, `${label}: replaced ${JSON.stringify(moved)}`);
      }
      await page.context().close();
    }
    // documentLoad never calls the page global.
    const page = await openPage("/app/projects");
    await page.evaluate(() => {
      window.addEventListener("beforeunload", () => sessionStorage.setItem("begun", String(window.__begun.length)));
    });
    await movement(page, scripts.navigate["https://www.tessaran.com/app/library|true"]);
    equal(await page.evaluate(() => sessionStorage.getItem("begun")), "0", "documentLoad: the page global is not called");
  },

  async creation() {
    const opener = (answer) => `<!doctype html><body><script>
      window.__begun = []; window.__popstates = 0; window.__opened = [];
      window.__tessaranDesktopBeginNavigation = (href) => window.__begun.push(href);
      window.addEventListener("popstate", () => { window.__popstates += 1; });
      window.__tessaranDesktopWeb = { openCreation: (id) => { window.__opened.push(id); return ${answer}; } };
    </script></body>`;
    let page = await openPage("/app/projects", { "/app/projects": opener("true") });
    let moved = await movement(page, scripts.creation["https://www.tessaran.com/app/creation/abc%20def/"]);
    equal(await page.evaluate(() => window.__opened), ["abc def"], "the identifier is decoded");
    check(moved.same && moved.added === 0 && moved.begun === 0, `the page opened it itself ${JSON.stringify(moved)}`);
    equal(moved.path, "/app/projects", "and the tab stays");
    await page.context().close();

    page = await openPage("/app/projects", { "/app/projects": opener('"true"') });
    moved = await movement(page, scripts.creation["https://www.tessaran.com/app/creation/xyz"]);
    check(moved.same && moved.added === 1 && moved.popstates === 1 && moved.begun === 1, `anything but true navigates ${JSON.stringify(moved)}`);
    equal(moved.path, "/app/creation/xyz", "to the creation's URL");
    await page.context().close();
  },

  async probe() {
    const report = async (body, setup = "") => {
      const page = await openPage("/app/x", { "/app/x": `<!doctype html><html><head></head><body>${body}<script>${setup}</script></body></html>` });
      const result = await page.evaluate((script) => {
        let payload = null;
        window.addEventListener("tessaran-desktop-event", (event) => {
          if (event.detail && event.detail.name === "tab-health-report") payload = event.detail.payload;
        });
        (0, eval)(script);
        return payload;
      }, scripts.probe);
      await page.context().close();
      return result;
    };
    const painted = '<div style="position:fixed;inset:0;background:#345"></div>';
    let health = await report(`${painted}<div id="app"></div>`, "document.getElementById('app').__vue_app__ = {};");
    equal(health?.nonce, 77, "the nonce");
    equal(health?.painted, true, "painted");
    equal([health?.mounted, health?.appNodes], [true, 0], "a mounted empty app");
    equal(health?.diagnostics?.trigger, "mounted-empty", "its trigger");
    check(health?.diagnostics?.reached && "vueApp" in health.diagnostics.reached, "with what was reached");
    equal(health?.diagnostics?.runtime?.engine, "chromium", "the engine");
    equal(health?.diagnostics?.modulePreload?.appendProbe, "passed", "the module-preload probe");

    health = await report("", "window.__tessaranDesktopErrorLog = [{ kind: 'error', count: 250, text: 'ChunkLoadError: x' }];");
    equal(health?.painted, false, "an empty page is not painted");
    equal(health?.diagnostics?.trigger, "unpainted", "and looks blank");
    equal(health?.errorSummary?.error, 100, "one entry counts at most 100");
    equal(health?.errorSummary?.chunkLoadLike, true, "a chunk failure");

    health = await report(painted + "<p>x</p>".repeat(250),
      "window.__tessaranDesktopErrorLog = Array.from({ length: 7 }, () => ({ kind: 'resource', count: 100, text: 'import() failed' }));");
    equal(health?.errorSummary?.resource, 600, "only the first six entries count");
    equal(health?.errorSummary?.dynamicImportLike, true, "a dynamic import failure");
    check(health && !("diagnostics" in health), "a healthy page has no diagnostics");
  },

  async userMenu() {
    const fixture = (markup) => `<!doctype html><body>${markup}<script>
      window.__events = [];
      for (const el of document.querySelectorAll("[data-cy]")) {
        for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"]) {
          el.addEventListener(type, (e) => window.__events.push([el.id, type, e.buttons]));
        }
      }
    </script></body>`;
    const box = (id, cy, left, width = 30) =>
      `<button id="${id}" data-cy="${cy}" style="position:absolute;top:10px;left:${left}px;width:${width}px;height:30px;padding:0;border:0"></button>`;
    let page = await openPage("/app/x", {
      "/app/x": fixture(box("hidden", "user-avatar-button", 500, 0) + box("a1", "user-avatar", 100) + box("a2", "user-avatar", 300) + box("a3", "user-avatar", 300))
    });
    await page.evaluate(scripts.fixed.user_menu);
    equal(await page.evaluate(() => window.__events), [
      ["a2", "pointerdown", 1], ["a2", "mousedown", 1], ["a2", "pointerup", 0], ["a2", "mouseup", 0], ["a2", "click", 0]
    ], "the rightmost laid-out avatar, the earliest on a tie, in order");
    equal(await page.evaluate(() => document.activeElement.id), "a2", "and focused");
    await page.context().close();

    page = await openPage("/app/x", { "/app/x": fixture(box("b1", "user-avatar-button", 10, 0) + box("b2", "user-avatar-button", 50, 0)) });
    await page.evaluate(scripts.fixed.user_menu);
    equal((await page.evaluate(() => window.__events)).map((e) => e[0])[0], "b1", "nothing laid out: the first button");
    await page.context().close();
  },

  async editKeys() {
    const page = await openPage("/app/x", {
      "/app/x": `<!doctype html><body><input id="field"><button id="button">b</button><script>
        window.__keys = [];
        document.addEventListener("keydown", (e) => window.__keys.push([e.key, e.ctrlKey, e.metaKey, e.shiftKey]), true);
      </script></body>`
    });
    await page.click("#field");
    await page.keyboard.type("abc");
    await page.focus("#button");
    await page.evaluate(scripts.fixed["edit_history (undo)"]);
    equal(await page.evaluate(() => document.getElementById("field").value), "abc", "undo on a button performs nothing");
    equal((await page.evaluate(() => window.__keys)).at(-1), ["z", true, false, false], "but the key is sent");
    await page.focus("#field");
    await page.evaluate(scripts.fixed["edit_history (undo)"]);
    check((await page.evaluate(() => document.getElementById("field").value)) !== "abc", "undo in a text field");
    await page.evaluate(scripts.fixed["edit_history (redo)"]);
    equal(await page.evaluate(() => document.getElementById("field").value), "abc", "redo in a text field");
    equal((await page.evaluate(() => window.__keys)).at(-1), ["z", true, false, true], "redo carries shift");

    // Escape goes to the focused element, down then up, with the legacy key codes.
    await page.evaluate(() => {
      window.__escapes = [];
      const field = document.getElementById("field");
      for (const type of ["keydown", "keyup"]) {
        field.addEventListener(type, (e) => e.key === "Escape" && window.__escapes.push([type, e.code, e.keyCode, e.which]));
      }
    });
    await page.evaluate(scripts.fixed.escape_key);
    equal(await page.evaluate(() => window.__escapes), [["keydown", "Escape", 27, 27], ["keyup", "Escape", 27, 27]],
      "the Escape pair");

    // Select all selects even outside an editable element.
    await page.focus("#button");
    await page.evaluate(scripts.fixed.select_all);
    check((await page.evaluate(() => String(getSelection()))).includes("b"), "select all outside a field");

    // A listener that cancels the key keeps undo from happening.
    await page.evaluate(() => document.addEventListener("keydown", (e) => e.preventDefault()));
    await page.evaluate(scripts.fixed["edit_history (undo)"]);
    equal(await page.evaluate(() => document.getElementById("field").value), "abc", "a cancelled key performs nothing");
    await page.context().close();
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
