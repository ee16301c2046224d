// The Sync pane's reading of the sync state: the overall state shared with the top bar's
// sync button, the local names of new links, size limits and paths as shown.

import type { SyncLinkAnswer, SyncStateAnswer } from "../../framework/commandAnswers";

export type SyncLink = SyncLinkAnswer;
export type SyncState = SyncStateAnswer;

// When the state cannot be read the navigation still offers the pane.
export const UNREADABLE_STATE: SyncState = { flagEnabled: true, uploadsEnabled: false, links: [], mirroredFolderReferences: [], mirroredFolderOwners: {} };

export function parseSyncState(value: unknown): SyncState | null {
  const record = value as Partial<SyncState> | null;
  if (!record || typeof record !== "object" || !Array.isArray(record.links)) return null;
  return {
    flagEnabled: record.flagEnabled === true,
    uploadsEnabled: record.uploadsEnabled === true,
    links: record.links.filter((link): link is SyncLink => typeof (link as SyncLink | null)?.folderReference === "string"),
    mirroredFolderReferences: Array.isArray(record.mirroredFolderReferences) ? record.mirroredFolderReferences.filter((ref) => typeof ref === "string") : [],
    mirroredFolderOwners: record.mirroredFolderOwners && typeof record.mirroredFolderOwners === "object" ? record.mirroredFolderOwners : {},
  };
}

export function needsAttention(link: SyncLink): boolean {
  const health = link.health;
  if (health && typeof health === "object" && ("issue" in health || "error" in health)) return true;
  return (link.failed ?? 0) > 0;
}

// Syncing, or idle with work known to be waiting: never "up to date" then.
function isWorking(link: SyncLink): boolean {
  if (link.health === "syncing") return true;
  const active = link.paused !== true && link.health !== "paused";
  return active && (link.waiting ?? 0) > 0;
}

export type OverallKind = "empty" | "attention" | "syncing" | "starting" | "all-paused" | "some-paused" | "up-to-date";

export interface OverallState {
  kind: OverallKind;
  // Links needing attention, or paused links for "some-paused".
  count: number;
  tone: "negative" | "primary" | "positive";
}

export function overallState(links: readonly SyncLink[]): OverallState {
  if (links.length === 0) return { kind: "empty", count: 0, tone: "positive" };
  const attention = links.filter(needsAttention).length;
  if (attention > 0) return { kind: "attention", count: attention, tone: "negative" };
  if (links.some(isWorking)) return { kind: "syncing", count: 0, tone: "primary" };
  if (links.some((link) => link.health === "starting")) return { kind: "starting", count: 0, tone: "primary" };
  const paused = links.filter((link) => link.paused === true || link.health === "paused").length;
  if (paused === links.length) return { kind: "all-paused", count: paused, tone: "positive" };
  if (paused > 0) return { kind: "some-paused", count: paused, tone: "positive" };
  return { kind: "up-to-date", count: 0, tone: "positive" };
}

// A name as a folder on this computer: forbidden characters become "_", trailing dots and
// blanks go, and names that cannot stand alone become "untitled".
export function sanitizeName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const replaced = name.replace(/[<>:"/\\|?*\u0000-\u001f\u007f]/g, "_").replace(/[.\s]+$/u, "");
  return replaced === "" || replaced === "." || replaced === ".." ? "untitled" : replaced;
}

export function localTarget(parent: string, projectName: string, folderName: string | null): string {
  const base = parent.replace(/\/+$/, "");
  const parts = [sanitizeName(projectName), ...(folderName === null ? [] : [sanitizeName(folderName)])];
  return [base, ...parts].join("/");
}

export const MB = 1_000_000;
export const GB = 1_000_000_000;

// A custom limit typed by the user ("1,5" with a decimal comma), in whole bytes; null when
// it is not a positive finite number.
export function parseCustomLimit(text: string, unit: number): number | null {
  const normalized = text.trim().replace(",", ".");
  if (!/^\d*\.?\d+$|^\d+\.$/.test(normalized)) return null;
  const value = Number(normalized);
  if (!Number.isFinite(value) || value <= 0) return null;
  const bytes = Math.round(value * unit);
  return bytes > 0 && Number.isFinite(bytes) ? bytes : null;
}

export function displayPath(path: string, home: string | null): string {
  if (!home) return path;
  const base = home.replace(/\/+$/, "");
  if (path === base) return "~";
  return path.startsWith(`${base}/`) ? `~${path.slice(base.length)}` : path;
}

// The volume a path lives on: a drive letter, a macOS volume, or the first path segment.
export function volumeOf(path: string, home: string | null): string {
  const drive = /^([A-Za-z]):[\\/]/.exec(path);
  if (drive) return `${drive[1]!.toUpperCase()}:`;
  const mounted = /^\/Volumes\/([^/]+)/.exec(path);
  if (mounted) return `/Volumes/${mounted[1]}`;
  if (home && (path === home || path.startsWith(`${home.replace(/\/+$/, "")}/`))) return volumeOf(home, null);
  const first = path.split("/").filter((part) => part.length > 0)[0];
  return first ? `/${first}` : "/";
}

export const ISSUE_KEYS = ["folder_missing", "no_access", "server_error", "unreachable", "rate_limited", "request_failed"] as const;

// The reason shown for a failed file: known failures explained, others as they are.
export function errorReasonKey(reason: string): { key: string } | { text: string } {
  if (/\b404\b/.test(reason)) return { key: "errors.gone" };
  if (reason.startsWith("API error:")) return { key: "errors.api" };
  if (reason.startsWith("I/O error:")) return { key: "errors.io" };
  return { text: reason };
}

export interface SyncFilters {
  images: boolean;
  video: boolean;
  audio: boolean;
  models: boolean;
  designs: boolean;
  maxFileBytes: number | null;
  // Tag ids of the project's vocabulary (whole numbers, as the native side keeps them).
  statusIds: number[];
  restrictStatuses: boolean;
  tagIds: number[];
  restrictTags: boolean;
  likedOnly: boolean;
  excludeUploads: boolean;
}

export const DEFAULT_FILTERS: SyncFilters = {
  images: true,
  video: true,
  audio: true,
  models: true,
  designs: false,
  maxFileBytes: null,
  statusIds: [],
  restrictStatuses: false,
  tagIds: [],
  restrictTags: false,
  likedOnly: false,
  excludeUploads: false,
};

export function filtersOf(link: { filters?: unknown }): SyncFilters {
  const raw = (link.filters && typeof link.filters === "object" ? link.filters : {}) as Partial<SyncFilters>;
  const out: SyncFilters = { ...DEFAULT_FILTERS };
  for (const key of ["images", "video", "audio", "models", "designs", "restrictStatuses", "restrictTags", "likedOnly", "excludeUploads"] as const) {
    if (typeof raw[key] === "boolean") out[key] = raw[key];
  }
  if (typeof raw.maxFileBytes === "number" && raw.maxFileBytes > 0) out.maxFileBytes = raw.maxFileBytes;
  if (Array.isArray(raw.statusIds)) out.statusIds = raw.statusIds.filter(Number.isSafeInteger);
  if (Array.isArray(raw.tagIds)) out.tagIds = raw.tagIds.filter(Number.isSafeInteger);
  return out;
}

// One status or tag of a project's vocabulary (`sync_list_project_tags`).
export interface TagDef {
  id: number;
  name: string;
  color: string;
}

export interface TagVocabulary {
  statuses: TagDef[];
  tags: TagDef[];
}

export function parseTagVocabulary(answer: unknown): TagVocabulary {
  const list = (value: unknown): TagDef[] =>
    Array.isArray(value)
      ? value
          .filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null && Number.isSafeInteger((entry as { id?: unknown }).id))
          .map((entry) => ({ id: entry.id as number, name: typeof entry.name === "string" ? entry.name : "", color: typeof entry.color === "string" ? entry.color : "" }))
      : [];
  const record = (answer && typeof answer === "object" ? answer : {}) as Record<string, unknown>;
  return { statuses: list(record.statuses), tags: list(record.tags) };
}

// The filters with `id` chosen or not among the status or tag ids; the filter is active
// exactly while some id is chosen.
export function withTagChoice(filters: SyncFilters, kind: "status" | "tag", id: number, chosen: boolean): SyncFilters {
  const key = kind === "status" ? "statusIds" : "tagIds";
  const ids = filters[key].filter((each) => each !== id);
  if (chosen) ids.push(id);
  return kind === "status" ? { ...filters, statusIds: ids, restrictStatuses: ids.length > 0 } : { ...filters, tagIds: ids, restrictTags: ids.length > 0 };
}

export function sameFilters(a: SyncFilters, b: SyncFilters): boolean {
  return sameJson(a, b);
}

// True when the new filters let more through than the old ones.
export function widens(before: SyncFilters, after: SyncFilters): boolean {
  for (const key of ["images", "video", "audio", "models", "designs"] as const) if (after[key] && !before[key]) return true;
  for (const key of ["restrictStatuses", "restrictTags", "likedOnly", "excludeUploads"] as const) if (before[key] && !after[key]) return true;
  // A status or tag filter passes more when it ends, or when it admits an id it did not.
  for (const [ids, restrict] of [["statusIds", "restrictStatuses"], ["tagIds", "restrictTags"]] as const) {
    const active = (f: SyncFilters) => f[restrict] || f[ids].length > 0;
    if (active(before) && (!active(after) || after[ids].some((id) => !before[ids].includes(id)))) return true;
  }
  if (before.maxFileBytes !== null && (after.maxFileBytes === null || after.maxFileBytes > before.maxFileBytes)) return true;
  return false;
}

// Sizes in decimal units, as the limits are chosen.
export function formatBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(digits).replace(/\.0$/, "")} ${units[unit]}`;
}

// The key of a project or folder item from the remote lists.
export function itemReference(item: unknown): string | null {
  const record = item as Record<string, unknown> | null;
  if (!record || typeof record !== "object") return null;
  for (const key of ["reference", "uuid", "id"]) {
    const value = record[key];
    if (typeof value === "string" && value) return value;
    if (typeof value === "number" && Number.isInteger(value)) return String(value);
  }
  return null;
}

export function itemName(item: unknown): string {
  const record = item as Record<string, unknown> | null;
  for (const key of ["name", "title", "label"]) {
    const value = record?.[key];
    if (typeof value === "string" && value) return value;
  }
  return "Untitled";
}

export function listItems(answer: unknown): unknown[] {
  if (Array.isArray(answer)) return answer;
  const data = (answer as { data?: unknown } | null)?.data;
  if (Array.isArray(data)) return data;
  const inner = (data as { data?: unknown } | null)?.data;
  return Array.isArray(inner) ? inner : [];
}

export interface ActivityError {
  id: string;
  kind: string;
  folderReference: string;
  fileName: string;
  at: number;
  reason: string;
  creationReference: string | null;
}

export const MAX_ERRORS = 50;

function asActivityError(value: unknown): ActivityError | null {
  const entry = value as Record<string, unknown> | null;
  if (!entry || entry.kind !== "error" || typeof entry.folderReference !== "string") return null;
  const id = typeof entry.id === "string" || typeof entry.id === "number" ? String(entry.id) : null;
  if (id === null) return null;
  const reason = [entry.detail, entry.reason, entry.error].find((text) => typeof text === "string") as string | undefined;
  const creation = [entry.creationReference, entry.creationRef].find((text) => typeof text === "string" && text) as string | undefined;
  return {
    id,
    kind: "error",
    folderReference: entry.folderReference,
    fileName: typeof entry.fileName === "string" ? entry.fileName : "",
    at: typeof entry.at === "number" ? entry.at : 0,
    reason: reason ?? "",
    creationReference: creation ?? null,
  };
}

// Error entries only, newest first, one per id, at most 50.
export function mergeErrors(current: readonly ActivityError[], incoming: unknown): ActivityError[] {
  const list = Array.isArray(incoming) ? incoming : (incoming as { entries?: unknown } | null)?.entries;
  const fresh = (Array.isArray(list) ? list : [incoming]).map(asActivityError).filter((entry): entry is ActivityError => entry !== null);
  const byId = new Map<string, ActivityError>();
  for (const entry of [...fresh, ...current]) if (!byId.has(entry.id)) byId.set(entry.id, entry);
  return [...byId.values()].sort((a, b) => b.at - a.at).slice(0, MAX_ERRORS);
}

// "just now", minutes, hours, days under a week, then the date.
export function relativeTime(at: number, now: number): { key: string; count?: number } | { date: string } {
  const seconds = Math.max(0, now - at);
  if (seconds < 45) return { key: "time.justNow" };
  if (seconds < 3600) return { key: "time.minutes", count: Math.max(1, Math.round(seconds / 60)) };
  if (seconds < 86400) return { key: "time.hours", count: Math.round(seconds / 3600) };
  if (seconds < 7 * 86400) return { key: "time.days", count: Math.round(seconds / 86400) };
  return { date: new Date(at * 1000).toLocaleDateString() };
}

// A link's size on disk is measured when it first appears and again when its synced
// bytes moved by at least 1,000,000 bytes or 1%.
export function shouldMeasure(lastMeasuredSynced: number | undefined, synced: number): boolean {
  if (lastMeasuredSynced === undefined) return true;
  const moved = Math.abs(synced - lastMeasuredSynced);
  return moved >= MB || (lastMeasuredSynced > 0 && moved >= lastMeasuredSynced / 100);
}

export interface Selection {
  projectReference: string;
  projectName: string;
  folderReference: string;
  folderName: string;
}

export const isProjectSelection = (selection: Selection) => selection.folderReference === selection.projectReference;

export type AddOutcome =
  | { kind: "added"; selection: Selection; link: SyncLink }
  | { kind: "exists"; selection: Selection; items: number }
  | { kind: "failed"; selection: Selection; message: string };

const DESTINATION_NOT_EMPTY = /^sync-error:destination-not-empty:(\d+)$/;

export function classifyAdd(selection: Selection, result: PromiseSettledResult<SyncLink>): AddOutcome {
  if (result.status === "fulfilled") return { kind: "added", selection, link: result.value };
  const message = result.reason instanceof Error ? result.reason.message : String(result.reason);
  const exists = DESTINATION_NOT_EMPTY.exec(message.trim());
  if (exists) return { kind: "exists", selection, items: Number(exists[1]) };
  return { kind: "failed", selection, message };
}

// What a refused command says to the person: a "sync-error:" code by its text (else the
// fallback), any other refusal in the command's own words, which say what to do.
export function refusalText(message: string, t: (key: string, options?: Record<string, unknown>) => string, fallback: string): string {
  const text = message.trim();
  if (text.startsWith("sync-error:")) return t(`syncErrors.${text.slice("sync-error:".length).split(":")[0]}`, { defaultValue: fallback });
  return text === "" ? fallback : text;
}

// Refusals the user can act on; anything else is also a fault worth reporting.
export function isExpectedRefusal(message: string): boolean {
  return /^sync-error:/.test(message) || /already (linked|syncing)|nested|inside another|invalid local path|disk root|root of|could not be created|could not create/i.test(message);
}

export function addOutcomeName(outcomes: readonly AddOutcome[]): "succeeded" | "failed" | "partial" {
  const added = outcomes.filter((outcome) => outcome.kind === "added").length;
  if (added === outcomes.length) return "succeeded";
  return added === 0 ? "failed" : "partial";
}

export interface VolumeSummary {
  volume: string;
  syncedBytes: number;
  folders: number;
  freeBytes: number | null;
}

export function volumeSummaries(links: readonly SyncLink[], home: string | null): VolumeSummary[] {
  const out = new Map<string, VolumeSummary>();
  for (const link of links) {
    const volume = volumeOf(link.localPath, home);
    const entry = out.get(volume) ?? { volume, syncedBytes: 0, folders: 0, freeBytes: null };
    entry.syncedBytes += link.syncedBytes ?? 0;
    entry.folders += 1;
    if (typeof link.volumeFreeBytes === "number") entry.freeBytes = link.volumeFreeBytes;
    out.set(volume, entry);
  }
  return [...out.values()];
}

// The page has no command for the home folder; on Linux it is the /home/<user> (or /root)
// prefix the links' own paths share.
export function homeFromPaths(paths: readonly string[]): string | null {
  for (const path of paths) {
    const match = /^(\/home\/[^/]+|\/root)(?:\/|$)/.exec(path);
    if (match) return match[1]!;
  }
  return null;
}

// The link an error of `reference` belongs to: the link owning that mirrored folder, or the folder's own.
export function owningLink(owners: Readonly<Record<string, string>> | undefined, reference: string): string {
  return owners?.[reference] ?? reference;
}

// Equality of decoded JSON values, key order aside.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as unknown[];
    return a.length === other.length && a.every((value, index) => sameJson(value, other[index]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left);
  if (keys.length !== Object.keys(right).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(right, key) && sameJson(left[key], right[key]));
}

// Each state push carries every link as a new object; a link whose data did not change
// keeps the object already held, so its row is not drawn again.
export function keepUnchanged(previous: readonly SyncLink[], next: SyncLink[]): SyncLink[] {
  const held = new Map(previous.map((link) => [link.folderReference, link]));
  return next.map((link) => {
    const old = held.get(link.folderReference);
    return old !== undefined && sameJson(old, link) ? old : link;
  });
}
