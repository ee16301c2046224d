// What the shell does when it serves a built page, reproduced for the browser checks:
// script hashes of every JS file and of each inline script, fresh nonces in place of the
// placeholders, and the resulting Content-Security-Policy header.

import { createHash, randomInt } from "node:crypto";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

export const STYLE_NONCE_PLACEHOLDER = "__TESSARAN_STYLE_NONCE__";
export const SCRIPT_NONCE_PLACEHOLDER = "__TESSARAN_SCRIPT_NONCE__";

// The policy with example hosts, for checks run without a native build.
export const BASE_POLICY =
  "default-src 'self'; connect-src 'self' https://app.tessaran.example https://cdn.tessaran.example " +
  "https://*.video.tessaran.example https://crash.tessaran.example; img-src 'self' data: blob: tessaran-local:; " +
  "media-src 'self' tessaran-local:; style-src 'self' 'unsafe-inline'; script-src 'self'; object-src 'none'; " +
  "base-uri 'none'; frame-ancestors 'none';";

// The policy the program ships: the generated application configuration's directives,
// joined the way the shell joins them.
export function policyFromAppJson(path) {
  const directives = JSON.parse(readFileSync(path, "utf8"))?.app?.security?.csp;
  if (!Array.isArray(directives) || directives.length === 0 || !directives.every((d) => typeof d === "string")) {
    throw new Error(`${path} holds no content security policy`);
  }
  return `${directives.join("; ")};`;
}

export function sha256Source(text) {
  return `'sha256-${createHash("sha256").update(text).digest("base64")}'`;
}

export function listFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...listFiles(path));
    else out.push(path);
  }
  return out;
}

// One hash per JavaScript file of the build.
export function globalScriptHashes(distDir) {
  return listFiles(distDir)
    .filter((path) => path.endsWith(".js"))
    .sort()
    .map((path) => sha256Source(readFileSync(path)));
}

// The inline (non-module, non-src) scripts of a document.
export function inlineScriptHashes(html) {
  const hashes = [];
  for (const match of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/g)) {
    const attributes = match[1] ?? "";
    if (/\bsrc=/.test(attributes)) continue;
    hashes.push(sha256Source(match[2]));
  }
  return hashes;
}

function addToDirective(policy, directive, sources) {
  return policy.replace(new RegExp(`(${directive} [^;]*)`), (found) => `${found} ${sources.join(" ")}`);
}

// The body and the header the shell sends for an HTML page.
export function servePage(html, { globalHashes, pageHashes, basePolicy = BASE_POLICY }) {
  const styleNonce = String(randomInt(1, 2 ** 47));
  const scriptNonce = String(randomInt(1, 2 ** 47));
  const body = html.replaceAll(STYLE_NONCE_PLACEHOLDER, styleNonce).replaceAll(SCRIPT_NONCE_PLACEHOLDER, scriptNonce);
  let policy = addToDirective(basePolicy, "style-src", [`'nonce-${styleNonce}'`]);
  policy = addToDirective(policy, "script-src", [`'nonce-${scriptNonce}'`, ...globalHashes, ...pageHashes]);
  return { body, policy };
}

export function relativeKey(distDir, path) {
  return `/${relative(distDir, path).split("\\").join("/")}`;
}
