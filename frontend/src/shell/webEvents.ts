// What a product page tells the shell through its bridge ("tessaran://web-event"): each
// event by name, its data checked before it is used (pages are the product's, not ours).

import { emit, invoke } from "../framework/transport";
import { isSupportedLocale } from "../i18n/locales";
import type { AccountTracker } from "./account";
import type { HealthChecker } from "./health";
import { routeKind } from "./routes";
import { acceptableTabUrl, cycle, dynamicTabAt, findTab, isDynamicId, isNewTabUrl, markUnseen, setUrl, type StripState } from "./tabs";
import { isObject } from "../services/isObject";

export type ChromeCommand = "toggle_tessaran_notifications" | "toggle_tessaran_agent" | "toggle_tessaran_user_menu" | "toggle_tessaran_spotlight";

// What the events act on: the strip and its parts, and the view's handlers.
export interface WebEventHost {
  strip(): StripState;
  setState(next: StripState): void;
  activateTab(id: string): void;
  reloadTab(id: string): Promise<void>;
  // Whether the tab has a live document (its webview exists).
  hasWebview(id: string): boolean;
  productShortcut(key: unknown): void;
  toggleChrome(command: ChromeCommand): void;
  readonly health: HealthChecker;
  readonly account: AccountTracker;
  serverError(status: number): void;
  scale(step: -1 | 0 | 1): void;
  relaunch(): void;
  call(operation: string, promise: Promise<unknown>, consoleText?: string): void;
  log(line: string): void;
}

export interface WebEvent {
  // The page's tab, checked by the caller.
  tabId: string;
  name: string;
  data: unknown;
  sourceUrl: unknown;
  // Whether the page's tab is the active one.
  active: boolean;
}

export function handleWebEvent(host: WebEventHost, { tabId: id, name, data, sourceUrl, active }: WebEvent): void {
  switch (name) {
    case "tab-health-report":
      host.health.noteAnswer(id, data);
      return;
    case "product-boot-timeout":
      host.health.noteBootTimeout(id, data);
      return;
    case "product-module-failure":
      host.health.noteModuleFailure(id, data);
      return;
    case "job-complete":
    case "notify-on-completion":
      host.setState(markUnseen(host.strip(), id));
      return;
    case "tab-url-changed":
      if (typeof sourceUrl === "string" && acceptableTabUrl(sourceUrl)) host.setState(setUrl(host.strip(), id, sourceUrl));
      return;
    case "tab-switch-shortcut": {
      const index = isObject(data) ? data.index : undefined;
      if (!active || typeof index !== "number" || index < 1 || index > 9) return;
      const target = dynamicTabAt(host.strip(), index);
      if (target) host.activateTab(target);
      return;
    }
    case "tab-cycle-shortcut": {
      const direction = isObject(data) ? data.direction : undefined;
      if (active && (direction === 1 || direction === -1)) host.activateTab(cycle(host.strip(), direction));
      return;
    }
    case "reload-tab-shortcut":
      if (active) void host.reloadTab(id);
      return;
    case "server-error-page": {
      const status = isObject(data) ? data.status : undefined;
      if (status !== 429 && status !== 500 && status !== 502 && status !== 503) return;
      if (active) host.serverError(status);
      else host.health.markStale(id);
      return;
    }
    case "locale-change-requested": {
      // The page's locale script sends {locale}; a bare locale is taken too.
      const locale = isObject(data) ? data.locale : data;
      if (isSupportedLocale(locale)) host.call("locale", emit("tessaran://locale-changed", { locale }));
      return;
    }
    case "current-work": {
      const work = data === null ? { projectReference: null, folderReference: null } : isObject(data) ? data : null;
      if (!work) return;
      const projectReference = typeof work.projectReference === "string" ? work.projectReference : null;
      const folderReference = typeof work.folderReference === "string" ? work.folderReference : null;
      if (isDynamicId(id) && staleWork(host, id, sourceUrl)) return;
      host.setState({
        ...host.strip(),
        tabs: host.strip().tabs.map((tab) => (tab.id === id ? { ...tab, projectReference, folderReference } : tab)),
      });
      return;
    }
    case "project-name": {
      const name = typeof data === "string" ? data : isObject(data) && typeof data.name === "string" ? data.name : null;
      const color = isObject(data) && typeof data.color === "string" ? data.color : null;
      host.setState({
        ...host.strip(),
        tabs: host.strip().tabs.map((tab) =>
          tab.id !== id ? tab : isDynamicId(id) ? { ...tab, projectName: name?.slice(0, 80) ?? null, projectColor: color } : { ...tab, projectName: null, projectColor: null },
        ),
      });
      return;
    }
    case "interface-scale-shortcut": {
      const step = isObject(data) ? data.step : undefined;
      if (step === -1 || step === 0 || step === 1) host.scale(step);
      return;
    }
    case "product-shortcut":
      if (isObject(data)) host.productShortcut(data.key);
      return;
    case "import-media-shortcut":
      host.call("local-media", invoke("pick_and_queue_local_media"));
      return;
    case "credits-updated":
      if (host.account.onCredits(data)) host.call("widgets", invoke("reload_widgets", { kind: "all" }));
      return;
    case "user-avatar":
      host.account.onAvatar(data);
      return;
    case "sync-ws-event":
      wakeSyncFolders(host, data);
      return;
    case "sync-add-folder":
      host.call("sync.window", invoke("sync_open_window", { preselect: isObject(data) ? data : null }), "Could not open the Sync window");
      return;
    case "sync-open-local-path": {
      if (!isObject(data) || typeof data.folderReference !== "string") return;
      const creationReference = typeof data.creationReference === "string" ? data.creationReference : null;
      host.call("sync.command", invoke("sync_open_local_path", { folderReference: data.folderReference, creationReference }), "Could not open the synced local path");
      return;
    }
    case "sync-file-state-request": {
      if (!isObject(data) || typeof data.folderReference !== "string" || typeof data.creationReference !== "string") return;
      host.call("sync.command", invoke("sync_push_file_state", { tabId: id, folderReference: data.folderReference, creationReference: data.creationReference }));
      return;
    }
    case "product-chrome-result": {
      if (!isObject(data) || data.command !== "toggle_tessaran_agent" || data.trigger !== "none") return;
      const tab = findTab(host.strip(), id);
      if (tab && routeKind(tab.url) !== "assistant") {
        host.activateTab("home");
        host.toggleChrome("toggle_tessaran_agent");
      }
      return;
    }
    case "relaunch-app-shortcut":
      if (active) host.relaunch();
      return;
    case "desktop-sync-ready":
      host.call("sync.command", invoke("sync_push_web_state"));
      return;
    case "sync-open-window":
      host.call("sync.window", invoke("sync_open_window", {}), "Could not open the Sync window");
      return;
    default:
      host.log(`web-event: ${name} from ${id} not handled by this build`);
  }
}

// Folder activity from the product's socket wakes the synced folders it names.
export function wakeSyncFolders(host: Pick<WebEventHost, "call">, data: unknown): void {
  if (!isObject(data)) return;
  const refs = [data.ref, data.folderReference, data.folder_reference].flatMap((value) =>
    Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : typeof value === "string" ? [value] : [],
  );
  const review = isObject(data.reviewStatus) ? data.reviewStatus : null;
  const snapshot = ["file.moved", "folder.moved", "creation.deleted", "creation.restored", "folder.restored", "creation.folder.changed"].includes(
    String(data.event),
  );
  for (const folderReference of new Set(refs)) {
    host.call(
      "sync.command",
      invoke("sync_wake_folder", {
        folderReference,
        identifier: typeof data.identifier === "string" ? data.identifier : null,
        reviewStatusName: review && typeof review.name === "string" ? review.name : null,
        reviewStatusColor: review && typeof review.color === "string" ? review.color : null,
        applyReviewStatus: review !== null,
        snapshot,
      }),
    );
  }
}

// A dynamic tab keeps the project it was opened with while its new-tab page (which knows no
// project) reports, and a tab whose document is gone reports nothing that still holds.
function staleWork(host: WebEventHost, id: string, sourceUrl: unknown): boolean {
  if (!host.hasWebview(id)) return true;
  const tab = findTab(host.strip(), id);
  if (!tab || (!tab.projectReference && !tab.folderReference)) return false;
  return typeof sourceUrl === "string" && isNewTabUrl(sourceUrl);
}
