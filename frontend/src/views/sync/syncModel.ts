// The Sync pane's reading of the sync state: the overall state shared with the top bar's
// sync button, the local names of new links, size limits and paths as shown.

export interface SyncLink {
  folderReference: string;
  folderName: string;
  projectReference: string;
  projectName: string;
  localPath: string;
  recursive?: boolean;
  paused?: boolean;
  health?: unknown;
  failed?: number;
  pending?: number;
  ignored?: number;
  evicted?: number;
  syncedBytes?: number;
  volumeFreeBytes?: number;
  maxBytes?: number | null;
}

export interface SyncState {
  flagEnabled: boolean;
  uploadsEnabled: boolean;
  links: SyncLink[];
  mirroredFolderReferences: string[];
  mirroredFolderOwners: Record<string, string>;
}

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
  if (links.some((link) => link.health === "syncing")) return { kind: "syncing", count: 0, tone: "primary" };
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
