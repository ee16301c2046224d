// Pieces of the onboarding checklist dock and tour that need no page: where the overlay
// goes, and which hero media the native side may offer.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The panel's margins inside the overlay (16 on one side, 28 on the other).
export const DOCK_MARGIN = 44;
export const FOLDED_SIZE = { width: 288, height: 48 } as const;
export const OPEN_WIDTH = 360;
export const OPEN_HEIGHT_BEFORE_MEASURE = 540;
export const OPEN_HEIGHT_MAX = 960;

// The overlay's bounds in the shell window: the lower-left corner of the product area.
export function dockBounds(content: Rect, folded: boolean, measuredHeight: number | null): Rect {
  const wanted = folded
    ? FOLDED_SIZE
    : { width: OPEN_WIDTH, height: Math.min(measuredHeight !== null && measuredHeight > 0 ? Math.ceil(measuredHeight) : OPEN_HEIGHT_BEFORE_MEASURE, OPEN_HEIGHT_MAX) };
  const width = Math.max(0, Math.min(wanted.width, content.width - DOCK_MARGIN));
  const height = Math.max(0, Math.min(wanted.height, content.height - DOCK_MARGIN));
  return { x: content.x, y: content.y + content.height - height - DOCK_MARGIN, width: width + DOCK_MARGIN, height: height + DOCK_MARGIN };
}

export type HeroMedia = { type: "image"; url: string } | { type: "video"; url: string; posterUrl?: string };

const HERO_NAME = /^[a-z][a-z0-9-]{0,31}$/;

// A hero file offered by the native side: only the app's own scheme, its onboarding
// folder, the hero's own name, a 12-digit content hash and an expected extension.
export function isHeroUrl(url: string, name: string, extensions: readonly string[]): boolean {
  if (!HERO_NAME.test(name)) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== "tessaran-local:" || parsed.hostname !== "localhost" || parsed.port !== "" || parsed.username || parsed.password) return false;
  if (parsed.search || parsed.hash) return false;
  const match = /^\/onboarding\/([^/]+)\.([0-9a-f]{12})\.([a-z0-9]+)$/.exec(parsed.pathname);
  return match !== null && match[1] === name && extensions.includes(match[3]!);
}

const IMAGE_EXTENSIONS = ["webp", "png", "jpg"] as const;
const VIDEO_EXTENSIONS = ["mp4"] as const;

// The heroes worth using from the native offer; anything malformed is left out.
export function acceptedHeroes(offer: unknown): Record<string, HeroMedia> {
  const heroes = (offer as { heroes?: unknown } | null)?.heroes;
  if (!heroes || typeof heroes !== "object") return {};
  const out: Record<string, HeroMedia> = {};
  for (const [name, value] of Object.entries(heroes as Record<string, unknown>)) {
    const hero = value as { type?: unknown; url?: unknown; posterUrl?: unknown } | null;
    if (!hero || typeof hero.url !== "string") continue;
    if (hero.type === "image" && isHeroUrl(hero.url, name, IMAGE_EXTENSIONS)) out[name] = { type: "image", url: hero.url };
    else if (hero.type === "video" && isHeroUrl(hero.url, name, VIDEO_EXTENSIONS)) {
      const poster = typeof hero.posterUrl === "string" && isHeroUrl(hero.posterUrl, name, IMAGE_EXTENSIONS) ? hero.posterUrl : undefined;
      out[name] = poster ? { type: "video", url: hero.url, posterUrl: poster } : { type: "video", url: hero.url };
    }
  }
  return out;
}

export type StepId = "welcome" | "downloads" | "sync" | "shortcuts" | "import";

// The tour's steps; the Sync step only while sync is on.
export function tourSteps(syncEnabled: boolean): StepId[] {
  return ["welcome", "downloads", ...(syncEnabled ? (["sync"] as const) : []), "shortcuts", "import"];
}

export const TOUR_SHORTCUTS = [
  { key: "imageGenerator", accelerator: "CmdOrCtrl+Shift+F" },
  { key: "videoGenerator", accelerator: "CmdOrCtrl+Shift+M" },
  { key: "search", accelerator: "CmdOrCtrl+K" },
] as const;

export type ChecklistItem = "downloads" | "sync" | "notifications" | "import";

export interface OnboardingStatus {
  completed: boolean;
  checklist: { items: ChecklistItem[]; folded: boolean; dismissed: boolean } | null;
  progress: { import: boolean; downloads: boolean };
}

const ITEMS: readonly ChecklistItem[] = ["downloads", "sync", "notifications", "import"];

export function parseOnboardingStatus(value: unknown): OnboardingStatus | null {
  const record = value as Record<string, unknown> | null;
  if (!record || typeof record !== "object") return null;
  const list = record.checklist as Record<string, unknown> | null | undefined;
  const progress = (record.progress ?? {}) as Record<string, unknown>;
  return {
    completed: record.completed === true,
    checklist:
      list && typeof list === "object" && Array.isArray(list.items)
        ? {
            items: list.items.filter((item): item is ChecklistItem => (ITEMS as readonly unknown[]).includes(item)),
            folded: list.folded === true,
            dismissed: list.dismissed === true,
          }
        : null,
    progress: { import: progress.import === true, downloads: progress.downloads === true },
  };
}

export interface SetupState {
  downloadsChosen: boolean;
  syncEnabled: boolean;
  syncLinks: number;
  notificationsOn: boolean;
}

export function itemDone(item: ChecklistItem, setup: SetupState, progress: OnboardingStatus["progress"]): boolean {
  switch (item) {
    case "downloads":
      return setup.downloadsChosen || progress.downloads;
    case "sync":
      return setup.syncLinks > 0;
    case "notifications":
      return setup.notificationsOn;
    case "import":
      return progress.import;
  }
}

export function applicableItems(syncEnabled: boolean): ChecklistItem[] {
  return ITEMS.filter((item) => item !== "sync" || syncEnabled);
}

// The list to freeze: the applicable items, or none when every one is already done.
export function itemsToFreeze(setup: SetupState, progress: OnboardingStatus["progress"]): ChecklistItem[] {
  const items = applicableItems(setup.syncEnabled);
  return items.some((item) => !itemDone(item, setup, progress)) ? items : [];
}

export type DockAction =
  | { type: "ready" }
  | { type: "fold" | "unfold" | "dismiss" | "accept-downloads"; pointer: boolean }
  | { type: "ack"; seq: number }
  | { type: "row"; id: ChecklistItem }
  | { type: "collapsed"; token: number }
  | { type: "measure"; height: number };

// What the overlay reports; anything else is ignored.
export function parseDockAction(value: unknown): DockAction | null {
  const action = value as Record<string, unknown> | null;
  if (!action || typeof action !== "object") return null;
  switch (action.type) {
    case "ready":
      return { type: "ready" };
    case "fold":
    case "unfold":
    case "dismiss":
    case "accept-downloads":
      return { type: action.type, pointer: action.pointer === true };
    case "ack":
      return Number.isInteger(action.seq) ? { type: "ack", seq: action.seq as number } : null;
    case "row":
      return (ITEMS as readonly unknown[]).includes(action.id) ? { type: "row", id: action.id as ChecklistItem } : null;
    case "collapsed":
      return Number.isInteger(action.token) ? { type: "collapsed", token: action.token as number } : null;
    case "measure":
      return typeof action.height === "number" && Number.isFinite(action.height) && action.height > 0 ? { type: "measure", height: action.height } : null;
    default:
      return null;
  }
}

export interface DockSnapshot {
  rows: Array<{ id: ChecklistItem; done: boolean }>;
  folded: boolean;
  foldToken: number;
  theme: "light" | "dark";
  mac: boolean;
  downloadsPath: string | null;
  syncLatestLink: { projectName: string; localPath: string } | null;
  syncOpenFailed: boolean;
  seq: number;
}

export function parseDockSnapshot(value: unknown): DockSnapshot | null {
  const snap = value as Partial<DockSnapshot> | null;
  if (!snap || !Array.isArray(snap.rows) || typeof snap.seq !== "number") return null;
  return {
    rows: snap.rows.filter((row) => (ITEMS as readonly unknown[]).includes(row?.id)).map((row) => ({ id: row.id, done: row.done === true })),
    folded: snap.folded === true,
    foldToken: typeof snap.foldToken === "number" ? snap.foldToken : 0,
    theme: snap.theme === "light" ? "light" : "dark",
    mac: snap.mac === true,
    downloadsPath: typeof snap.downloadsPath === "string" ? snap.downloadsPath : null,
    syncLatestLink:
      snap.syncLatestLink && typeof snap.syncLatestLink.projectName === "string" && typeof snap.syncLatestLink.localPath === "string" ? snap.syncLatestLink : null,
    syncOpenFailed: snap.syncOpenFailed === true,
    seq: snap.seq,
  };
}

export const RETRY_DELAYS_MS = [2_000, 8_000, 30_000] as const;
export const OVERLAY_RETRY_DELAYS_MS = [1_000, 4_000, 15_000] as const;
export const SNAPSHOT_TIMEOUT_MS = 4_000;
