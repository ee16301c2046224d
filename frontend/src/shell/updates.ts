// Application updates driven from the shell page: version order, failure classification,
// the advice for where the program runs from, and the update controller with its snapshot.

export interface SemVer {
  parts: [bigint, bigint, bigint];
  pre: string[];
}

const NUMERIC = /^(0|[1-9]\d*)$/;
const SEMVER = /^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;

export function parseSemver(text: string): SemVer | null {
  const match = SEMVER.exec(text.trim());
  if (!match) return null;
  const pre = match[4] ? match[4].split(".") : [];
  if (pre.some((id) => /^\d+$/.test(id) && !NUMERIC.test(id))) return null;
  return { parts: [BigInt(match[1]!), BigInt(match[2]!), BigInt(match[3]!)], pre };
}

function compareIdentifiers(a: string, b: string): number {
  const an = NUMERIC.test(a);
  const bn = NUMERIC.test(b);
  if (an && bn) return a.length !== b.length ? a.length - b.length : a < b ? -1 : a > b ? 1 : 0;
  if (an !== bn) return an ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Negative, zero or positive; null when either side does not parse.
export function compareVersions(left: string, right: string): number | null {
  const a = parseSemver(left);
  const b = parseSemver(right);
  if (!a || !b) return null;
  for (let i = 0; i < 3; i++) if (a.parts[i] !== b.parts[i]) return a.parts[i]! < b.parts[i]! ? -1 : 1;
  if (a.pre.length === 0 || b.pre.length === 0) return a.pre.length === b.pre.length ? 0 : a.pre.length === 0 ? 1 : -1;
  for (let i = 0; i < Math.min(a.pre.length, b.pre.length); i++) {
    const order = compareIdentifiers(a.pre[i]!, b.pre[i]!);
    if (order !== 0) return Math.sign(order);
  }
  return Math.sign(a.pre.length - b.pre.length);
}

// Mandatory when the manifest names a minimum supported version above the running one.
export function isMandatory(rawJson: unknown, currentVersion: string): boolean {
  const minimum = (rawJson as { minimumSupportedVersion?: unknown } | null)?.minimumSupportedVersion;
  if (typeof minimum !== "string") return false;
  const order = compareVersions(minimum, currentVersion);
  return order !== null && order > 0;
}

export type ErrorCode = "network" | "signature" | "permission" | "filesystem" | "relaunch" | "unexpected";
export type FailureKind = ErrorCode | "privileged-replacement" | "blocked-install-location";

export function classifyError(message: string): { code: ErrorCode; kind: FailureKind } {
  const text = message.toLowerCase();
  if (text.includes("failed to move the new app into place")) return { code: "filesystem", kind: "privileged-replacement" };
  const rules: Array<[ErrorCode, RegExp]> = [
    ["network", /offline|network|fetch|dns|timeout|connection|error sending request for url/],
    ["signature", /signature|verify|public key/],
    ["permission", /permission|access denied|read-only/],
    ["filesystem", /disk|space|write|move|rename/],
    ["relaunch", /relaunch|restart/],
  ];
  for (const [code, pattern] of rules) if (pattern.test(text)) return { code, kind: code };
  return { code: "unexpected", kind: "unexpected" };
}

export const INSTALL_LOCATIONS = [
  "applications", "mounted-volume", "app-translocation", "downloads", "desktop", "program-files", "local-app-data", "other", "unknown", "not-applicable",
] as const;
export type InstallLocation = (typeof INSTALL_LOCATIONS)[number];

export function asInstallLocation(value: unknown): InstallLocation {
  return typeof value === "string" && (INSTALL_LOCATIONS as readonly string[]).includes(value) ? (value as InstallLocation) : "unknown";
}

// Locations with advice of their own.
const LOCATION_ADVICE: Partial<Record<InstallLocation, string>> = {
  "mounted-volume": "advice.mountedVolume",
  "app-translocation": "advice.translocation",
};

// The key of the `updater` catalog that explains a failure.
export function adviceKey(kind: FailureKind, location: InstallLocation): string {
  if (kind === "network") return "advice.network";
  if (kind === "signature") return "advice.signature";
  const own = LOCATION_ADVICE[location];
  if (own) return own;
  if (kind === "filesystem" || kind === "permission" || kind === "privileged-replacement" || kind === "blocked-install-location") {
    return location === "downloads" || location === "desktop" ? "advice.moveApp" : "advice.replaceInstalled";
  }
  return "advice.generic";
}

export type UpdateState =
  | "disabled" | "idle" | "checking" | "up-to-date" | "available" | "downloading" | "installing" | "ready-to-relaunch" | "error" | "relaunch-error";
export type Trigger = "startup" | "focus" | "manual";

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  body: string;
  isMandatory: boolean;
}

export interface UpdateSnapshot {
  state: UpdateState;
  update: AvailableUpdate | null;
  progress: { downloaded: number; total: number | null } | null;
  error: { key: string; values?: Record<string, string> } | { text: string } | null;
  errorCode: ErrorCode | null;
  failureKind: FailureKind | null;
  // The error came from a check (not an install).
  checkFailed: boolean;
  installLocation: InstallLocation;
  lastCheckTrigger: Trigger | null;
}

export const FOCUS_CHECK_SPACING_MS = 15 * 60 * 1000;

export type DownloadEvent = { event: "Started"; data: { contentLength?: number | null } } | { event: "Progress"; data: { chunkLength: number } } | { event: "Finished" };

export interface UpdaterDeps {
  runtime: boolean;
  check(): Promise<{ version: string; currentVersion: string; body?: string | null; rawJson?: unknown } | null>;
  installLocation(): Promise<unknown>;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
  restart(): Promise<void>;
  capture(event: string, properties: Record<string, unknown>): void;
  report(operation: string, error: unknown): void;
  now(): number;
}

function messageOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "Unexpected updater error";
}

export function createUpdater(deps: UpdaterDeps) {
  let snapshot: UpdateSnapshot = {
    state: deps.runtime ? "idle" : "disabled",
    update: null,
    progress: null,
    error: null,
    errorCode: null,
    failureKind: null,
    checkFailed: false,
    installLocation: "unknown",
    lastCheckTrigger: null,
  };
  const listeners = new Set<(next: UpdateSnapshot) => void>();
  let running: Promise<void> | null = null;
  let installed = false;
  let lastCheckAt: number | null = null;
  const announced = new Set<string>();

  const publish = (patch: Partial<UpdateSnapshot>) => {
    snapshot = { ...snapshot, ...patch };
    for (const listener of listeners) listener(snapshot);
  };
  const versions = () => ({ current_version: snapshot.update?.currentVersion ?? null, new_version: snapshot.update?.version ?? null });
  const exclusive = (work: () => Promise<void>): Promise<void> => {
    if (running) return running;
    running = work().finally(() => {
      running = null;
    });
    return running;
  };

  const restart = async () => {
    publish({ state: "ready-to-relaunch" });
    try {
      await deps.restart();
    } catch (error) {
      deps.report("updater.relaunch", error);
      deps.capture("desktop_update_relaunch_failed", { ...versions(), error_code: "relaunch" });
      publish({ state: "relaunch-error", error: { text: messageOf(error) }, errorCode: "relaunch", failureKind: "relaunch" });
    }
  };

  const check = (trigger: Trigger): Promise<void> => {
    if (snapshot.state === "disabled" || installed) return Promise.resolve();
    if (trigger === "focus" && lastCheckAt !== null && deps.now() - lastCheckAt < FOCUS_CHECK_SPACING_MS) return Promise.resolve();
    return exclusive(async () => {
      lastCheckAt = deps.now();
      publish({ state: "checking", lastCheckTrigger: trigger, update: null, progress: null, error: null, errorCode: null, failureKind: null, checkFailed: false });
      try {
        const found = await deps.check();
        if (!found) {
          deps.capture("desktop_update_check_completed", { trigger, result: "up-to-date", current_version: null, new_version: null, error_code: null });
          publish({ state: "up-to-date" });
          return;
        }
        const update: AvailableUpdate = {
          version: found.version,
          currentVersion: found.currentVersion,
          body: found.body ?? "",
          isMandatory: isMandatory(found.rawJson, found.currentVersion),
        };
        const location = asInstallLocation(await deps.installLocation().catch(() => "unknown"));
        if (!announced.has(update.version)) {
          announced.add(update.version);
          deps.capture("desktop_update_available", { current_version: update.currentVersion, new_version: update.version, mandatory: update.isMandatory });
        }
        deps.capture("desktop_update_check_completed", { trigger, result: "available", current_version: update.currentVersion, new_version: update.version, error_code: null });
        publish({ state: "available", update, installLocation: location });
      } catch (error) {
        const message = messageOf(error);
        const { code, kind } = classifyError(message);
        if (code !== "network") deps.report("updater.check", error);
        deps.capture("desktop_update_check_completed", { trigger, result: "failed", current_version: null, new_version: null, error_code: code });
        publish({ state: "error", error: { text: message }, errorCode: code, failureKind: kind, checkFailed: true });
      }
    });
  };

  const install = (): Promise<void> => {
    if (installed) return exclusive(restart);
    const update = snapshot.update;
    if (!update || snapshot.state === "disabled") return Promise.resolve();
    return exclusive(async () => {
      const location = snapshot.installLocation;
      deps.capture("desktop_update_install_started", { ...versions(), install_location: location });
      const fail = (error: unknown, forced?: { code: ErrorCode; kind: FailureKind }) => {
        const { code, kind } = forced ?? classifyError(messageOf(error));
        if (code !== "network") deps.report("updater.install", new Error(`Updater install failed (${kind})`));
        deps.capture("desktop_update_install_failed", { ...versions(), error_code: code, failure_kind: kind, install_location: location });
        publish({ state: "error", error: { key: adviceKey(kind, location) }, errorCode: code, failureKind: kind, checkFailed: false, progress: null });
      };
      if (location === "app-translocation") return fail(null, { code: "permission", kind: "blocked-install-location" });
      publish({ state: "downloading", progress: { downloaded: 0, total: null }, error: null, errorCode: null, failureKind: null });
      let downloaded = 0;
      let total: number | null = null;
      try {
        await deps.downloadAndInstall((event) => {
          if (event.event === "Started") total = event.data.contentLength ?? null;
          else if (event.event === "Progress") downloaded += event.data.chunkLength;
          publish({ progress: { downloaded, total } });
        });
      } catch (error) {
        return fail(error);
      }
      publish({ state: "installing" });
      installed = true;
      deps.capture("desktop_update_installed", versions());
      await restart();
    });
  };

  return {
    get snapshot() {
      return snapshot;
    },
    subscribe(listener: (next: UpdateSnapshot) => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    check,
    install,
    retryRestart: () => exclusive(restart),
  };
}

export function notesLines(body: string): string[] {
  return body
    .split(/\r?\n/)
    .map((line) => line.trim().replace(/^[-*•]\s*/, "").trim())
    .filter((line) => line.length > 0);
}

export function progressPercent(progress: UpdateSnapshot["progress"]): number | null {
  if (!progress || !progress.total) return null;
  return Math.min(100, Math.round((progress.downloaded / progress.total) * 100));
}

// The prompt's identity for dismissal: the update's version and whether it is required,
// or the state when there is no update.
export function promptKey(snapshot: UpdateSnapshot): string {
  return snapshot.update ? `${snapshot.update.version}-${snapshot.update.isMandatory ? "required" : "optional"}` : snapshot.state;
}

const SETTLED: ReadonlySet<UpdateState> = new Set(["disabled", "checking", "up-to-date"]);
const SHOWN: ReadonlySet<UpdateState> = new Set(["available", "error", "relaunch-error", "disabled", "checking", "up-to-date", "downloading", "installing", "ready-to-relaunch"]);

export function promptVisible(snapshot: UpdateSnapshot, manual: boolean, dismissedKey: string | null): boolean {
  const settled = SETTLED.has(snapshot.state) || (snapshot.state === "error" && !snapshot.update);
  if (!(snapshot.update || (manual && settled))) return false;
  if (!SHOWN.has(snapshot.state)) return false;
  return dismissedKey !== promptKey(snapshot);
}

export function dismissible(snapshot: UpdateSnapshot): boolean {
  return !snapshot.update?.isMandatory;
}
