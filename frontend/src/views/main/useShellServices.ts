import { useEffect } from "react";
import { invoke, isRuntime, listen, type UnlistenFn } from "../../framework/transport";
import { changePreferences, onPreferencesChanged } from "../../services/preferences";
import { readItem, readPreferences, writeItem, removeItem, StorageKey, type Preferences, type Theme } from "../../services/storage";
import { applyTheme } from "../../services/windowFrame";
import { captureAnalytics } from "../../services/crash";
import type { ShellController } from "../../shell/controller";
import { addRecentDownload, readRecentDownloads, ScaleStepper, type RecentDownload } from "../../shell/pageScale";

const stepper = new ScaleStepper(() => Date.now());

// Mirrors the shell preferences into native settings on every change.
async function mirror(preferences: Preferences, log: (line: string) => void): Promise<void> {
  const calls: Array<[string, () => Promise<unknown>]> = [
    ["set_keep_running_in_tray", () => invoke("set_keep_running_in_tray", { keepRunning: preferences.keepRunningInTray })],
    ["set_tray_icon_visible", () => invoke("set_tray_icon_visible", { visible: preferences.showMenuBarIcon })],
    ["set_interface_scale", () => invoke("set_interface_scale", { shellScale: preferences.shellScale, contentScale: preferences.tabScale })],
    ["set_window_theme", () => setTheme(preferences.theme)],
  ];
  await Promise.all(calls.map(([name, run]) => run().catch((error: unknown) => log(`preferences.command: ${name} failed: ${String(error)}`))));
}

async function setTheme(theme: string): Promise<unknown> {
  try {
    return await invoke("set_window_theme", { theme });
  } catch (error) {
    // The window may not exist yet right at start: one retry.
    if (!String(error).includes("Main window is not available")) throw error;
    await new Promise((resolve) => setTimeout(resolve, 250));
    return invoke("set_window_theme", { theme });
  }
}

// "system" follows the system's dark-mode setting.
function applyThemePreference(theme: Theme): void {
  const dark = theme === "system" ? window.matchMedia?.("(prefers-color-scheme: dark)").matches !== false : theme === "dark";
  applyTheme(dark);
}

export function stepPageScale(step: -1 | 0 | 1, log: (line: string) => void): void {
  const preferences = readPreferences();
  const next = stepper.next(preferences.tabScale, step);
  if (next === null) return;
  const changed = { ...preferences, tabScale: next };
  changePreferences(changed).catch(() => undefined);
  if (isRuntime()) void mirror(changed, log);
}

function mediaKind(fileName: string): "image" | "video" | "other" {
  const extension = /\.([a-z0-9]+)$/i.exec(fileName)?.[1]?.toLowerCase() ?? "";
  if (["jpg", "jpeg", "png", "webp", "gif", "svg", "avif"].includes(extension)) return "image";
  if (["mp4", "mov", "webm"].includes(extension)) return "video";
  return "other";
}

function recentMenu(list: readonly RecentDownload[]) {
  return { items: list.map((entry, index) => ({ id: `recent-download-${index}`, label: entry.fileName })) };
}

export function useShellServices(controller: ShellController, log: (line: string) => void): void {
  useEffect(() => {
    if (!isRuntime()) return;
    void mirror(readPreferences(), log);
    const unlisteners: UnlistenFn[] = [];
    const started = new Map<string, number>();
    const add = (promise: Promise<UnlistenFn>) => promise.then((unlisten) => unlisteners.push(unlisten)).catch(() => undefined);
    add(
      onPreferencesChanged((preferences) => {
        void mirror(preferences, log);
        applyThemePreference(preferences.theme);
      }),
    );
    add(
      listen<unknown>("tessaran://web-theme-changed", ({ payload }) => {
        if (payload !== "light" && payload !== "dark" && payload !== "system") return;
        const changed = { ...readPreferences(), theme: payload as Theme };
        changePreferences(changed).catch(() => undefined);
        void mirror(changed, log);
        applyThemePreference(changed.theme);
      }),
    );
    add(
      listen<string>("tessaran://desktop-action", ({ payload }) => {
        if (payload === "view-zoom-in") stepPageScale(1, log);
        else if (payload === "view-zoom-out") stepPageScale(-1, log);
        else if (payload === "view-original-size") stepPageScale(0, log);
        else if (payload === "clear-recent-downloads") {
          removeItem(StorageKey.recentDownloads);
          invoke("set_recent_downloads_menu", recentMenu([])).catch(() => undefined);
        } else if (typeof payload === "string" && payload.startsWith("recent-download-")) {
          const entry = readRecentDownloads(readItem(StorageKey.recentDownloads))[Number(payload.slice(16))];
          if (entry) invoke("open_recent_download", { path: entry.path }).catch((error: unknown) => log(`downloads.open: failed: ${String(error)}`));
        }
      }),
    );
    add(
      listen<{ url?: unknown }>("tessaran://download-started", ({ payload }) => {
        if (typeof payload?.url === "string") started.set(payload.url, Date.now());
      }),
    );
    add(
      listen<Record<string, unknown>>("tessaran://download-finished", ({ payload }) => {
        if (!payload || payload.origin === "video-export") return;
        const url = typeof payload.url === "string" ? payload.url : "";
        const begun = started.get(url);
        started.delete(url);
        const fileName = typeof payload.fileName === "string" ? payload.fileName : "";
        captureAnalytics("desktop_download", {
          media_kind: mediaKind(fileName),
          success: payload.success === true,
          duration_ms: begun === undefined ? null : Math.min(Date.now() - begun, 3_600_000),
        });
        if (payload.success !== true || typeof payload.path !== "string" || typeof payload.fileName !== "string") return;
        const list = addRecentDownload(readRecentDownloads(readItem(StorageKey.recentDownloads)), {
          url,
          path: payload.path,
          fileName: payload.fileName,
          downloadedAt: Date.now(),
        });
        writeItem(StorageKey.recentDownloads, JSON.stringify(list));
        invoke("set_recent_downloads_menu", recentMenu(list)).catch(() => undefined);
      }),
    );
    controller.setViewHandlers({ scale: (step) => stepPageScale(step, log) });
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      const step = event.key === "+" || event.key === "=" ? 1 : event.key === "-" || event.key === "_" ? -1 : event.key === "0" ? 0 : null;
      if (step === null) return;
      event.preventDefault();
      stepPageScale(step, log);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      for (const unlisten of unlisteners) unlisten();
      window.removeEventListener("keydown", onKeyDown);
      controller.setViewHandlers({ scale: null });
    };
  }, [controller, log]);
}
