// The tabs' page scripts in Debian Chromium (playwright-core) send a corpus of web
// events; the shell messages they produce are printed, one JSON text per line, for the
// C++ side to classify. Every request is answered inside the browser.
// Usage: node round_trip.mjs <frontend dir> <input.json>
// input.json: {"scripts": ["<wrapped script>", ...], "corpus": [{"name": ..., "payload": ...}, ...],
//              "raw": [{"name": ..., "text": "<payload as JSON text>"}, ...]}

import { createRequire } from "module";
import { readFileSync } from "fs";

const [frontendDir, inputPath] = process.argv.slice(2);
const require = createRequire(`${frontendDir}/package.json`);
const { chromium } = require("playwright-core");
const { scripts, corpus, raw } = JSON.parse(readFileSync(inputPath, "utf8"));

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const messages = [];
  await page.route("https://www.tessaran.com/**", (route) =>
    route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><html><body>page</body></html>" })
  );
  await page.exposeBinding("__recordShellMessage", (source, url) => messages.push(url));
  await page.addInitScript(() => {
    window.__TESSARAN_BRIDGE__ = Object.freeze({ shellMessage: (url) => window.__recordShellMessage(url) });
  });
  for (const script of scripts) await page.addInitScript(script);
  await page.goto("https://www.tessaran.com/app/x", { waitUntil: "load", timeout: 90_000 });
  await page.evaluate(
    ({ corpus, raw }) => {
      for (const { name, payload } of corpus) {
        window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name, payload } }));
      }
      for (const { name, text } of raw) {
        window.dispatchEvent(new CustomEvent("tessaran-desktop-event", { detail: { name, payload: JSON.parse(text) } }));
      }
    },
    { corpus, raw }
  );
  const expected = corpus.length + raw.length;
  const count = () => messages.filter((m) => m.startsWith("tessaran-web-event:")).length;
  for (let waited = 0; waited < 10000 && count() < expected; waited += 25) await new Promise((r) => setTimeout(r, 25));
  await new Promise((r) => setTimeout(r, 200));
  for (const message of messages) {
    if (message.startsWith("tessaran-web-event:")) console.log(JSON.stringify(message));
  }
} finally {
  await browser.close();
}
