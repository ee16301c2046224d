// The tab strip model: records, fixed tabs, limits, the persisted strip and every change
// the user or the product can make to the strip. Pure functions over an immutable state;
// the view and the webview orchestration act on the results.

import { StorageKey } from "../services/storage";
import { isProductUrl, parseUrl, productOrigin, externalKind, routePath, type FixedTabId } from "./productUrl";
import { routeKind } from "./routes";
import { isObject } from "../services/isObject";

export const MAX_TABS = 25;
export const MAX_CLOSED = 25;
export const MAX_HISTORY = 50;
export const MAX_TITLE = 80;
export const MAX_RESTORED_URL = 2048;
export const IDLE_RELEASE_MS = 12 * 60 * 60 * 1000;
export const NEW_TAB_TITLE_KEY = "app.tabs.newTab";

export const TAB_COLORS = {
  pink: "#EC4899",
  purple: "#A78BFA",
  blue: "#60A5FA",
  green: "#34D399",
  yellow: "#FACC15",
  orange: "#FB923C",
} as const;
export type TabColor = keyof typeof TAB_COLORS;

export function isTabColor(value: unknown): value is TabColor {
  return typeof value === "string" && Object.hasOwn(TAB_COLORS, value);
}

export interface TabRecord {
  id: string;
  url: string;
  documentTitle: string;
  title: string;
  customTitle?: string;
  customColor?: TabColor;
  projectName: string | null;
  projectColor: string | null;
  projectReference: string | null;
  folderReference: string | null;
  titleKey?: string;
}

export interface FixedTab {
  id: FixedTabId;
  path: string;
  icon: string;
  titleKey: string;
}

export const FIXED_TABS: readonly FixedTab[] = [
  { id: "home", path: "/app", icon: "home", titleKey: "app.tabs.fixed.home" },
  { id: "explore", path: "/app/explore", icon: "compass", titleKey: "app.tabs.fixed.explore" },
  { id: "projects", path: "/app/projects/work", icon: "curated-collections", titleKey: "app.tabs.fixed.projects" },
  { id: "library", path: "/app/library", icon: "library-v2", titleKey: "app.tabs.fixed.library" },
  { id: "tools", path: "/app/tools", icon: "grid", titleKey: "app.tabs.fixed.tools" },
];

export const FIXED_IDS: readonly string[] = FIXED_TABS.map((tab) => tab.id);
export const NEW_TAB_PATH = "/app/create";

export function isFixedId(id: string): id is FixedTabId {
  return FIXED_IDS.includes(id);
}

export const DYNAMIC_ID = /^tab-[a-zA-Z0-9-]{1,120}$/;
export const TAB_LABEL = /^[a-zA-Z0-9-]{1,128}$/;

export function isDynamicId(id: unknown): id is string {
  return typeof id === "string" && DYNAMIC_ID.test(id);
}

// A tab label the native side may have named: a fixed id or a dynamic one.
export function isTabLabel(id: unknown): id is string {
  return typeof id === "string" && (isFixedId(id) || isDynamicId(id));
}

export function homeUrl(): string {
  return `${productOrigin()}/app`;
}

export function newTabUrl(): string {
  return `${productOrigin()}${NEW_TAB_PATH}`;
}

// The new-tab page, in any locale.
export function isNewTabUrl(url: string): boolean {
  const parsed = isProductUrl(url) ? parseUrl(url) : null;
  return parsed !== null && routePath(parsed.pathname) === NEW_TAB_PATH;
}

export function newTabId(now: number, random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 5; i += 1) suffix += Math.floor(random() * 36).toString(36);
  return `tab-${now}-${suffix}`;
}

const cut = (text: string) => text.slice(0, MAX_TITLE);

export function blankRecord(id: string, url: string): TabRecord {
  return {
    id,
    url,
    documentTitle: "",
    title: "",
    projectName: null,
    projectColor: null,
    projectReference: null,
    folderReference: null,
  };
}

// The shown title: the document title, prefixed with the project name on pages that are
// not the project page itself.
export function shownTitle(tab: Pick<TabRecord, "url" | "documentTitle" | "projectName">): string {
  if (tab.projectName && routeKind(tab.url) !== "project") return cut(`${tab.projectName} - ${tab.documentTitle}`);
  return cut(tab.documentTitle);
}

export interface StripState {
  tabs: readonly TabRecord[];
  activeTabId: string;
  // Newest first.
  closed: readonly TabRecord[];
  // Activation history, newest first.
  history: readonly string[];
  lastActivatedAt: Readonly<Record<string, number>>;
  unseen: readonly string[];
}

export function fixedRecords(home: string): TabRecord[] {
  return FIXED_TABS.map((tab) => ({
    ...blankRecord(tab.id, tab.id === "home" ? home : `${productOrigin()}${tab.path}`),
    titleKey: tab.titleKey,
  }));
}

export function initialStrip(home: string = homeUrl()): StripState {
  return { tabs: fixedRecords(home), activeTabId: "home", closed: [], history: ["home"], lastActivatedAt: {}, unseen: [] };
}

// ---- persisted strip --------------------------------------------------------------

export interface PersistedStrip {
  tabs: TabRecord[];
  activeTabId: string | null;
  recentTabIds: string[];
  lastActivatedAt: Record<string, number>;
}

const stringOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

// A URL that opens in the system browser never becomes a tab.
export function acceptableTabUrl(url: unknown): url is string {
  return typeof url === "string" && url.length <= MAX_RESTORED_URL && isProductUrl(url) && externalKind(url) === null;
}

function readTab(value: unknown): TabRecord | null {
  if (!isObject(value) || !isDynamicId(value.id) || !acceptableTabUrl(value.url)) return null;
  const record: TabRecord = {
    ...blankRecord(value.id, value.url),
    documentTitle: cut(typeof value.documentTitle === "string" ? value.documentTitle : ""),
    title: cut(typeof value.title === "string" ? value.title : ""),
    projectName: stringOrNull(value.projectName)?.slice(0, MAX_TITLE) ?? null,
    projectColor: stringOrNull(value.projectColor),
    projectReference: stringOrNull(value.projectReference),
    folderReference: stringOrNull(value.folderReference),
  };
  if (typeof value.customTitle === "string" && value.customTitle.trim() !== "") record.customTitle = cut(value.customTitle);
  if (isTabColor(value.customColor)) record.customColor = value.customColor;
  if (value.titleKey === NEW_TAB_TITLE_KEY) record.titleKey = NEW_TAB_TITLE_KEY;
  return record;
}

// Strict reading: a record of another version is discarded whole; a bad tab is dropped.
export function readPersistedStrip(text: string | null, now: number): PersistedStrip | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || value.version !== 1 || !Array.isArray(value.tabs)) return null;
  const tabs: TabRecord[] = [];
  const seen = new Set<string>();
  for (const entry of value.tabs) {
    const tab = readTab(entry);
    if (tab === null || seen.has(tab.id)) continue;
    seen.add(tab.id);
    tabs.push(tab);
    if (tabs.length >= MAX_TABS - FIXED_TABS.length) break;
  }
  const active =
    typeof value.activeTabId === "string" && value.activeTabId.length >= 1 && value.activeTabId.length <= 128
      ? value.activeTabId
      : null;
  const recentTabIds = Array.isArray(value.recentTabIds)
    ? value.recentTabIds.filter((id): id is string => typeof id === "string" && TAB_LABEL.test(id)).slice(0, 64)
    : [];
  const lastActivatedAt: Record<string, number> = {};
  if (isObject(value.lastActivatedAt)) {
    for (const [id, time] of Object.entries(value.lastActivatedAt).slice(0, 64)) {
      if (TAB_LABEL.test(id) && typeof time === "number" && Number.isFinite(time) && time > 0 && time <= now)
        lastActivatedAt[id] = Math.floor(time);
    }
  }
  return { tabs, activeTabId: active, recentTabIds, lastActivatedAt };
}

export function isSignInUrl(url: string): boolean {
  const parsed = parseUrl(url);
  return parsed !== null && routePath(parsed.pathname) === "/oauth-login";
}

export function serializeStrip(state: StripState): string {
  const tabs = state.tabs
    // A sign-in page carries a one-time code: it is never written down.
    .filter((tab) => isDynamicId(tab.id) && !isSignInUrl(tab.url))
    .map((tab) => {
      const isNewTab = tab.titleKey === NEW_TAB_TITLE_KEY;
      const out: Record<string, unknown> = {
        id: tab.id,
        url: tab.url,
        title: isNewTab ? "" : tab.title,
        documentTitle: isNewTab ? "" : tab.documentTitle,
      };
      if (tab.customTitle) out.customTitle = tab.customTitle;
      if (tab.customColor) out.customColor = tab.customColor;
      out.projectName = tab.projectName;
      out.projectColor = tab.projectColor;
      out.projectReference = tab.projectReference;
      out.folderReference = tab.folderReference;
      if (isNewTab) out.titleKey = NEW_TAB_TITLE_KEY;
      return out;
    });
  const ids = new Set(state.tabs.map((tab) => tab.id));
  const lastActivatedAt = Object.fromEntries(
    Object.entries(state.lastActivatedAt)
      .filter(([id]) => ids.has(id))
      .slice(0, 64),
  );
  return JSON.stringify({
    version: 1,
    tabs,
    activeTabId: state.activeTabId,
    recentTabIds: state.history.filter((id) => ids.has(id)).slice(0, 64),
    lastActivatedAt,
  });
}

export const TABS_STORAGE_KEY = StorageKey.tabs;

// The strip at start: fixed tabs, then the restored dynamic ones. The persisted active tab
// holds only when the home tab shows the plain product home (not a sign-in bootstrap).
export function restoreStrip(raw: string | null, home: string, now: number): StripState {
  const base = initialStrip(home);
  const stored = readPersistedStrip(raw, now);
  if (stored === null) return base;
  const tabs = [...base.tabs, ...stored.tabs.filter((tab) => !isFixedId(tab.id))].slice(0, MAX_TABS);
  const ids = new Set(tabs.map((tab) => tab.id));
  const plainHome = home === homeUrl();
  const activeTabId = plainHome && stored.activeTabId !== null && ids.has(stored.activeTabId) ? stored.activeTabId : "home";
  const history = [activeTabId, ...stored.recentTabIds.filter((id) => ids.has(id) && id !== activeTabId)].slice(
    0,
    MAX_HISTORY,
  );
  const lastActivatedAt = Object.fromEntries(Object.entries(stored.lastActivatedAt).filter(([id]) => ids.has(id)));
  return { ...base, tabs, activeTabId, history, lastActivatedAt: { ...lastActivatedAt, [activeTabId]: now } };
}

export function describeStrip(state: StripState): string {
  return `restore: strip=[${state.tabs.map((tab) => `${tab.id}=${tab.url}`).join(" | ")}] active=${state.activeTabId}`;
}

// ---- changes ----------------------------------------------------------------------

export function findTab(state: StripState, id: string): TabRecord | undefined {
  return state.tabs.find((tab) => tab.id === id);
}

export function canAddTab(state: StripState): boolean {
  return state.tabs.length < MAX_TABS;
}

export function activate(state: StripState, id: string, now: number): StripState {
  if (!findTab(state, id)) return state;
  return {
    ...state,
    activeTabId: id,
    history: [id, ...state.history.filter((entry) => entry !== id)].slice(0, MAX_HISTORY),
    lastActivatedAt: { ...state.lastActivatedAt, [id]: now },
    unseen: state.unseen.filter((entry) => entry !== id),
  };
}

export interface OpenOptions {
  id: string;
  activate: boolean;
  sourceTabId?: string;
  now: number;
}

// A new dynamic tab after the others, inheriting the current work of its source.
export function openTab(state: StripState, url: string, options: OpenOptions): StripState | null {
  if (!canAddTab(state) || !acceptableTabUrl(url) || findTab(state, options.id)) return null;
  const source = findTab(state, options.sourceTabId ?? state.activeTabId);
  const record: TabRecord = {
    ...blankRecord(options.id, url),
    projectReference: source?.projectReference ?? null,
    folderReference: source?.folderReference ?? null,
    titleKey: NEW_TAB_TITLE_KEY,
  };
  const next = { ...state, tabs: [...state.tabs, record] };
  return options.activate ? activate(next, options.id, options.now) : next;
}

// The tab that follows a closed active tab: the most recently used remaining dynamic tab,
// else the nearest dynamic tab to the right, then to the left, else home.
export function nextAfterClose(state: StripState, closedId: string): string {
  const remaining = state.tabs.filter((tab) => tab.id !== closedId);
  const dynamic = new Set(remaining.filter((tab) => isDynamicId(tab.id)).map((tab) => tab.id));
  const recent = state.history.find((id) => dynamic.has(id));
  if (recent) return recent;
  const index = state.tabs.findIndex((tab) => tab.id === closedId);
  const right = state.tabs.slice(index + 1).find((tab) => isDynamicId(tab.id));
  if (right) return right.id;
  const left = [...state.tabs.slice(0, Math.max(index, 0))].reverse().find((tab) => isDynamicId(tab.id));
  return left?.id ?? "home";
}

export function closeTabs(state: StripState, ids: readonly string[], now: number): StripState {
  const closing = new Set(ids.filter((id) => isDynamicId(id) && findTab(state, id)));
  if (closing.size === 0 || closing.size >= state.tabs.length) return state;
  let next: StripState = state;
  for (const id of closing) {
    const tab = findTab(next, id)!;
    const wasActive = next.activeTabId === id;
    const successor = wasActive ? nextAfterClose(next, id) : next.activeTabId;
    const closedRecord: TabRecord = { ...tab, title: tab.documentTitle };
    next = {
      ...next,
      tabs: next.tabs.filter((entry) => entry.id !== id),
      closed: [closedRecord, ...next.closed.filter((entry) => entry.id !== id)].slice(0, MAX_CLOSED),
      history: next.history.filter((entry) => entry !== id),
      unseen: next.unseen.filter((entry) => entry !== id),
      lastActivatedAt: Object.fromEntries(Object.entries(next.lastActivatedAt).filter(([key]) => key !== id)),
    };
    if (wasActive) next = activate(next, successor, now);
  }
  return next;
}

export function closeOthers(state: StripState, keepId: string, now: number): StripState {
  return closeTabs(
    state,
    state.tabs.filter((tab) => isDynamicId(tab.id) && tab.id !== keepId).map((tab) => tab.id),
    now,
  );
}

export function closeToRight(state: StripState, id: string, now: number): StripState {
  const index = state.tabs.findIndex((tab) => tab.id === id);
  if (index < 0) return state;
  return closeTabs(
    state,
    state.tabs.slice(index + 1).filter((tab) => isDynamicId(tab.id)).map((tab) => tab.id),
    now,
  );
}

export function canReopen(state: StripState): boolean {
  return state.closed.length > 0 && canAddTab(state);
}

export function reopen(state: StripState, now: number): StripState {
  const [tab, ...rest] = state.closed;
  if (!tab || !canAddTab(state) || findTab(state, tab.id)) return state;
  return activate({ ...state, tabs: [...state.tabs, tab], closed: rest }, tab.id, now);
}

export function duplicate(state: StripState, id: string, newId: string, select: boolean, now: number): StripState {
  const tab = findTab(state, id);
  if (!tab || !canAddTab(state) || !acceptableTabUrl(tab.url)) return state;
  const copy: TabRecord = {
    ...blankRecord(newId, tab.url),
    documentTitle: tab.documentTitle,
    title: tab.title,
    projectName: tab.projectName,
    projectColor: tab.projectColor,
    projectReference: tab.projectReference,
    folderReference: tab.folderReference,
  };
  if (tab.titleKey) copy.titleKey = tab.titleKey;
  if (tab.customTitle) copy.customTitle = tab.customTitle;
  if (tab.customColor) copy.customColor = tab.customColor;
  const index = state.tabs.indexOf(tab);
  const tabs = [...state.tabs.slice(0, index + 1), copy, ...state.tabs.slice(index + 1)];
  const next = { ...state, tabs };
  return select ? activate(next, newId, now) : next;
}

function update(state: StripState, id: string, change: (tab: TabRecord) => TabRecord): StripState {
  return { ...state, tabs: state.tabs.map((tab) => (tab.id === id ? change(tab) : tab)) };
}

// Enter stores the trimmed text; empty text resets the name.
export function rename(state: StripState, id: string, text: string): StripState {
  if (!isDynamicId(id)) return state;
  const name = text.trim().slice(0, MAX_TITLE);
  return update(state, id, (tab) => {
    const next = { ...tab };
    if (name === "") delete next.customTitle;
    else next.customTitle = name;
    return next;
  });
}

export function setColor(state: StripState, id: string, color: TabColor | null): StripState {
  if (!isDynamicId(id)) return state;
  return update(state, id, (tab) => {
    const next = { ...tab };
    if (color === null) delete next.customColor;
    else next.customColor = color;
    return next;
  });
}

// Moves a dynamic tab to another dynamic slot; fixed tabs stay in place.
export function reorder(state: StripState, id: string, toIndex: number): StripState {
  const from = state.tabs.findIndex((tab) => tab.id === id);
  if (from < 0 || !isDynamicId(id)) return state;
  const target = Math.min(Math.max(toIndex, FIXED_TABS.length), state.tabs.length - 1);
  if (target === from) return state;
  const tabs = [...state.tabs];
  const [moved] = tabs.splice(from, 1);
  tabs.splice(target, 0, moved!);
  return { ...state, tabs };
}

export function setUrl(state: StripState, id: string, url: string): StripState {
  if (!acceptableTabUrl(url)) return state;
  return update(state, id, (tab) => {
    const next = { ...tab, url };
    if (next.titleKey === NEW_TAB_TITLE_KEY && !url.startsWith(newTabUrl())) delete next.titleKey;
    return next;
  });
}

export function setDocumentTitle(state: StripState, id: string, title: string): StripState {
  const trimmed = title.trim();
  if (trimmed === "") return state;
  return update(state, id, (tab) => {
    if (tab.titleKey === NEW_TAB_TITLE_KEY && tab.url.startsWith(newTabUrl())) return tab;
    const next = { ...tab, documentTitle: cut(trimmed) };
    if (isDynamicId(tab.id)) delete next.titleKey;
    next.title = shownTitle(next);
    return next;
  });
}

export function markUnseen(state: StripState, id: string): StripState {
  if (id === state.activeTabId || !findTab(state, id) || state.unseen.includes(id)) return state;
  return { ...state, unseen: [...state.unseen, id] };
}

// Dynamic background tabs last activated 12 hours ago or more lose their webviews.
export function idleTabs(state: StripState, resident: ReadonlySet<string>, now: number): string[] {
  return state.tabs
    .filter(
      (tab) =>
        isDynamicId(tab.id) &&
        tab.id !== state.activeTabId &&
        resident.has(tab.id) &&
        now - (state.lastActivatedAt[tab.id] ?? 0) >= IDLE_RELEASE_MS,
    )
    .map((tab) => tab.id);
}

export interface MenuFlags {
  canRename: boolean;
  canResetName: boolean;
  canAddTab: boolean;
  canDuplicate: boolean;
  canClose: boolean;
  canCloseOthers: boolean;
  canCloseToRight: boolean;
  canReopen: boolean;
}

export function menuFlags(state: StripState, id: string): MenuFlags {
  const tab = findTab(state, id);
  const dynamic = isDynamicId(id);
  const index = state.tabs.findIndex((entry) => entry.id === id);
  return {
    canRename: dynamic,
    canResetName: Boolean(tab?.customTitle),
    canAddTab: canAddTab(state),
    canDuplicate: canAddTab(state),
    canClose: dynamic && state.tabs.length > 1,
    canCloseOthers: state.tabs.some((entry) => isDynamicId(entry.id) && entry.id !== id),
    canCloseToRight: state.tabs.slice(index + 1).some((entry) => isDynamicId(entry.id)),
    canReopen: canReopen(state),
  };
}

// Activation order for Ctrl+Tab, wrapping.
export function cycle(state: StripState, direction: 1 | -1): string {
  const index = state.tabs.findIndex((tab) => tab.id === state.activeTabId);
  const next = (index + direction + state.tabs.length) % state.tabs.length;
  return state.tabs[next]!.id;
}

// "tab-switch-shortcut": 1 to 8 name the first eight dynamic tabs, 9 the last.
export function dynamicTabAt(state: StripState, index: number): string | null {
  const dynamic = state.tabs.filter((tab) => isDynamicId(tab.id));
  if (index === 9) return dynamic.at(-1)?.id ?? null;
  return dynamic[index - 1]?.id ?? null;
}
