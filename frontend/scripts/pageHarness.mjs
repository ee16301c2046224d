// Serves the built pages exactly as the program does (tools/page_server behind a
// 127.0.0.1 HTTP server) and launches Debian's Chromium through playwright-core.

import { Buffer } from "node:buffer";
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const root = resolve(fileURLToPath(import.meta.url), "../..");

export async function startHarness(name) {
  const pageServerPath = process.env.TESSARAN_PAGE_SERVER ?? join(root, "../build/dev/tools/page_server/tessaran_page_server");
  const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
  if (!existsSync(pageServerPath)) {
    console.error(`${name}: ${pageServerPath} is missing; build the program (cmake --build --preset dev) or set TESSARAN_PAGE_SERVER`);
    process.exit(1);
  }
  const pageServer = spawn(pageServerPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  createInterface({ input: pageServer.stdout }).on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  pageServer.on("exit", () => {
    for (const answer of waiting.splice(0)) answer({ status: 500, headers: [], body: "" });
  });
  const ask = (path) =>
    new Promise((answer) => {
      waiting.push(answer);
      pageServer.stdin.write(`${path}\n`);
    });
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    ask(url.pathname + url.search).then(({ status, headers, body }) => {
      response.writeHead(status, Object.fromEntries(headers));
      response.end(Buffer.from(body, "base64"));
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const stop = async () => {
    await browser.close().catch(() => undefined);
    server.close();
    pageServer.stdin.end();
    pageServer.kill();
  };
  return { origin, browser, stop };
}

// The stand-in for the program's bridge, as page-script source to run at document start;
// `answers` is the source of an object of command handlers. Calls are recorded in
// window.__bridgeCalls and emits in window.__emitted; window.__deliver(event, payload)
// hands the page an event as the program would.
export const standInBridge = (answers) => `{
  const listeners = new Map();
  let nextId = 1;
  window.__bridgeCalls = [];
  window.__emitted = [];
  const answers = ${answers};
  window.__TESSARAN_BRIDGE__ = {
    async invoke(cmd, args) {
      window.__bridgeCalls.push({ cmd, args });
      if (!(cmd in answers)) throw "Command " + cmd + " not found";
      return answers[cmd](args);
    },
    async listen(event, callback) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, callback);
      return id;
    },
    async unlisten(event, id) { listeners.get(event)?.delete(id); },
    async emit(event, payload) { window.__emitted.push({ event, payload }); },
    async emitTo(target, event, payload) { window.__emitted.push({ target, event, payload }); },
    receive(text) {
      const message = JSON.parse(text);
      for (const callback of listeners.get(message.event)?.values() ?? []) callback(message);
    },
  };
  window.__deliver = (event, payload) => window.__TESSARAN_BRIDGE__.receive(JSON.stringify({ event, payload }));
}`;

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// axe-core's findings for the page as it stands, one line per rule with the nodes it
// flagged. Evaluated through the debugging protocol, so the page's policy stays as served.
export async function axeFindings(page) {
  await page.evaluate(`${axeSource};0`);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((rule) => `${rule.id}: ${rule.nodes.map((node) => node.target.join(" ")).join(", ")}`);
  });
}
