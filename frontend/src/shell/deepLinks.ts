// Links the system hands to the program ("tessaran:" links and product URLs): reload the
// product's widgets, open a product page in the app or in the system browser, or nothing.

import { buildSettings } from "../buildSettings";
import { isProductUrl, parseUrl, routePath } from "./productUrl";

export type DeepLinkAction =
  | { kind: "reload-widgets"; widgets: "credits" | "history" | "all" }
  | { kind: "open-in-app"; url: string }
  | { kind: "external"; url: string }
  | { kind: "ignore" };

// The product's bare domain is its www host.
function canonical(url: URL): URL {
  const host = buildSettings.productWebHost;
  if (host.startsWith("www.") && url.hostname === host.slice(4)) {
    const copy = new URL(url.toString());
    copy.hostname = host;
    return copy;
  }
  return url;
}

export function classifyDeepLink(text: unknown, openLinksInApp: boolean): DeepLinkAction {
  let url = parseUrl(text);
  if (url === null) return { kind: "ignore" };
  if (url.protocol === "tessaran:") {
    if (url.hostname === "reload-widgets") {
      const widgets = url.searchParams.get("kind");
      return widgets === "credits" || widgets === "history" || widgets === "all" ? { kind: "reload-widgets", widgets } : { kind: "ignore" };
    }
    if (url.hostname !== "open") return { kind: "ignore" };
    url = parseUrl(url.searchParams.get("url"));
    if (url === null) return { kind: "ignore" };
  }
  if (url.protocol !== "https:") return { kind: "ignore" };
  url = canonical(url);
  const text2 = url.toString();
  if (!isProductUrl(text2)) return { kind: "ignore" };
  const path = routePath(url.pathname);
  if (path === "/app" || path.startsWith("/app/")) return openLinksInApp ? { kind: "open-in-app", url: text2 } : { kind: "external", url: text2 };
  return { kind: "external", url: text2 };
}
