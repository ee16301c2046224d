// What the Sync pane's parts share: the events they listen to, the analytics of each
// action, the failure line and report, and the row actions that need no state.

import { invoke } from "../../framework/transport";
import { captureAnalytics, messageOf, report } from "../../services/crash";
import { createLogger } from "../../services/log";
import type { SyncLink } from "./syncModel";

export const SYNC_ACTIVITY = "tessaran://sync-activity";
export const SYNC_FILE_ERRORS_CLEARED = "tessaran://sync-file-errors-cleared";
export const SYNC_ADD_FOLDER_REQUESTED = "tessaran://sync-add-folder-requested";
export const DEFAULT_FOLDER_KEY = "tessaran.desktop.sync-default-folder";

export type Outcome = "succeeded" | "failed" | "cancelled" | "noop" | "partial";
export const action = (name: string, outcome: Outcome, extra: Record<string, unknown> = {}) => captureAnalytics("desktop_sync_action", { action: name, outcome, ...extra });

export const { log } = createLogger("preferences");
export function failed(operation: string, name: string, error: unknown) {
  log(`[sync] ${operation} failed: ${messageOf(error)}`);
  report(`sync.${name}`, error, "warning");
  action(name, "failed");
}

export const rowButton = "rounded px-2 py-1 text-xs hover:bg-neutral-100 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:hover:bg-neutral-800";

export const syncNow = (link: SyncLink) =>
  invoke("sync_resync_link", { folderReference: link.folderReference }).then(
    (started) => action("sync-now", started === false ? "noop" : "succeeded"),
    (error: unknown) => failed("resyncSyncLink", "sync-now", error),
  );
export const openInApp = (link: SyncLink) =>
  invoke("sync_open_folder_in_app", { folderReference: link.folderReference }).then(
    () => action("open-in-app", "succeeded"),
    (error: unknown) => failed("openFolderInApp", "open-in-app", error),
  );
export const openLocal = (link: SyncLink) =>
  invoke("sync_open_local_path", { folderReference: link.folderReference }).then(
    () => action("open-local", "succeeded"),
    (error: unknown) => failed("openLocalPath", "open-local", error),
  );
