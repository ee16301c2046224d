// Where a URL opens: the system browser, the active tab, a fixed tab or a new tab.
// A URL off the product's web origin never becomes a tab, whatever asked for it.

import {
  designerDocument,
  externalKind,
  fixedSection,
  isCreationUrl,
  isHttpUrl,
  isProductUrl,
  routePath,
  parseUrl,
  type ExternalKind,
} from "./productUrl";
import { canAddTab, findTab, type StripState } from "./tabs";

export type OpenDecision =
  | { kind: "external"; url: string; reason: ExternalKind | "foreign" }
  | { kind: "drop" }
  | { kind: "creation"; tabId: string }
  | { kind: "activate"; tabId: string; navigate: boolean }
  | { kind: "new" }
  | { kind: "refused" };

function samePage(a: string, b: string): boolean {
  const left = parseUrl(a);
  const right = parseUrl(b);
  if (!left || !right) return false;
  return routePath(left.pathname) === routePath(right.pathname) && left.search === right.search;
}

export function decideOpen(state: StripState, url: string, forceNewTab = false): OpenDecision {
  if (!isProductUrl(url)) return isHttpUrl(url) ? { kind: "external", url, reason: "foreign" } : { kind: "drop" };
  const external = externalKind(url);
  if (external) return { kind: "external", url, reason: external };
  if (isCreationUrl(url)) return { kind: "creation", tabId: state.activeTabId };
  if (!forceNewTab) {
    const section = fixedSection(url);
    if (section) {
      const tab = findTab(state, section);
      return { kind: "activate", tabId: section, navigate: !tab || !samePage(tab.url, url) };
    }
    const document = designerDocument(url);
    if (document) {
      const open = state.tabs.find((tab) => designerDocument(tab.url) === document);
      if (open) return { kind: "activate", tabId: open.id, navigate: false };
    }
  }
  return canAddTab(state) ? { kind: "new" } : { kind: "refused" };
}
