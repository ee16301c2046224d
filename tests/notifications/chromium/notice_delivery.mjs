// The notice delivery script, as the shell hands it to a tab, in Debian Chromium
// (playwright-core) on a product page answered inside the browser.
// Usage: node notice_delivery.mjs <frontend dir> <input.json>
// input.json: {"script": "<delivery script>", "subject": "<the notice's subject>"}
// Exits 1 with the failures listed.

import { createRequire } from "module";
import { readFileSync } from "fs";

const [frontendDir, inputPath] = process.argv.slice(2);
const require = createRequire(`${frontendDir}/package.json`);
const { chromium } = require("playwright-core");
const { script, subject } = JSON.parse(readFileSync(inputPath, "utf8"));

const ORIGIN = "https://www.tessaran.com";
const failures = [];
const equal = (actual, expected, text) => {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    failures.push(`${text}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
  }
};

// A fresh product page that records the desktop events it sees; `receiver` is page
// code that installs (or not) the page's notice receiver.
async function run(browser, receiver) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(`${ORIGIN}/**`, (route) =>
    route.fulfill({
      status: 200,
      contentType: "text/html",
      body: `<!doctype html><body><script>
        window.__events = [];
        window.__delivered = [];
        addEventListener("tessaran-desktop-event", (e) => window.__events.push(e.detail));
        ${receiver}
      </script></body>`
    })
  );
  await page.goto(`${ORIGIN}/app/projects`, { timeout: 90_000 });
  await page.evaluate(script);
  const seen = await page.evaluate(() => ({ events: window.__events, delivered: window.__delivered }));
  await context.close();
  return seen;
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  // The page's receiver gets the notice as it was built, and nothing is declined.
  const delivered = await run(
    browser,
    "window.__tessaranDesktopNotifications = { deliver: (n) => window.__delivered.push(n) };"
  );
  equal(delivered.events, [], "with a receiver: no event");
  equal(delivered.delivered.length, 1, "with a receiver: one delivery");
  equal(delivered.delivered[0]?.id, 1, "the delivered notice's id");
  equal(delivered.delivered[0]?.subject, subject, "the delivered notice's subject");
  equal(delivered.delivered[0]?.actions?.[0]?.id, "reveal", "the delivered notice's action");

  // No receiver, or one without a deliver function: the page declines through the event bridge.
  const declined = { name: "notification-declined", payload: { id: 1 } };
  for (const [name, receiver] of [
    ["no receiver", ""],
    ["a receiver without deliver", "window.__tessaranDesktopNotifications = { deliver: 'no' };"]
  ]) {
    const seen = await run(browser, receiver);
    equal(seen.events, [declined], `${name}: the declined event`);
    equal(seen.delivered, [], `${name}: no delivery`);
  }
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
