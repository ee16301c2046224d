// The product's web origin and the questions the strip asks about a URL: is it the
// product's, where does it belong, must it leave the app.

import { buildSettings } from "../buildSettings";
import { LOCALE_PATHS } from "../i18n/locales";

export function productOrigin(): string {
  return `https://${buildSettings.productWebHost}`;
}

export function parseUrl(text: unknown): URL | null {
  if (typeof text !== "string" || text.length === 0) return null;
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// Only https on the product's own host, without credentials or another port.
export function isProductUrl(text: unknown): boolean {
  const url = parseUrl(text);
  return url !== null && url.origin === productOrigin() && url.username === "" && url.password === "";
}

export function isHttpUrl(text: unknown): boolean {
  const url = parseUrl(text);
  return url !== null && (url.protocol === "http:" || url.protocol === "https:");
}

// The path without a leading locale segment and without trailing slashes ("" for the root).
export function routePath(pathname: string): string {
  let path = pathname;
  const first = path.split("/")[1];
  if (first !== undefined && Object.hasOwn(LOCALE_PATHS, first)) path = path.slice(first.length + 1);
  return path.replace(/\/+$/, "");
}

function under(path: string, prefix: string): boolean {
  return path === prefix || path.startsWith(`${prefix}/`);
}

export type ExternalKind = "admin" | "verify" | "billing";

// Product pages that always open in the system browser.
export function externalKind(text: string): ExternalKind | null {
  const url = parseUrl(text);
  if (url === null || !isProductUrl(text)) return null;
  const path = routePath(url.pathname);
  if (under(path, "/app/admin")) return "admin";
  if (path === "/app/verify") return "verify";
  if (under(path, "/pricing") || under(path, "/pricing-teams") || under(path, "/checkout")) return "billing";
  return null;
}

export function isCreationUrl(text: string): boolean {
  const url = parseUrl(text);
  return url !== null && isProductUrl(text) && /\/creation\/[A-Za-z0-9_-]+$/.test(routePath(url.pathname));
}

export function designerDocument(text: string): string | null {
  const url = parseUrl(text);
  if (url === null || !isProductUrl(text)) return null;
  return /\/designer\/([A-Za-z0-9_-]+)$/.exec(routePath(url.pathname))?.[1] ?? null;
}

export type FixedTabId = "home" | "explore" | "projects" | "library" | "tools";

const SECTIONS: ReadonlyArray<[FixedTabId, readonly string[]]> = [
  ["home", ["/app"]],
  ["tools", ["/app/tools", "/tools"]],
  ["explore", ["/app/explore", "/explore", "/app/originals", "/originals"]],
  ["projects", ["/app/projects", "/projects"]],
  ["library", ["/app/library", "/library"]],
];

// The fixed tab whose section a URL names exactly.
export function fixedSection(text: string): FixedTabId | null {
  const url = parseUrl(text);
  if (url === null || !isProductUrl(text)) return null;
  const path = routePath(url.pathname);
  for (const [id, paths] of SECTIONS) if (paths.includes(path)) return id;
  return null;
}

// For logs: host and path only, never a query (it may hold a sign-in code).
export function hostAndPath(text: string): string {
  const url = parseUrl(text);
  return url === null ? "<invalid>" : `${url.host}${url.pathname}`;
}
