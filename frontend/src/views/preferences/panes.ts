// Which pane the Preferences window shows; a request for an unknown pane shows General.

export const PANES = ["general", "appearance", "tabs", "shortcuts", "notifications", "sync"] as const;
export type Pane = (typeof PANES)[number];

export function asPane(value: unknown): Pane | null {
  return typeof value === "string" && (PANES as readonly string[]).includes(value) ? (value as Pane) : null;
}

export function initialPane(search: string): Pane {
  const params = new URLSearchParams(search);
  if (params.get("view") === "sync") return "sync";
  return asPane(params.get("pane")) ?? "general";
}

// The panes offered: Sync only while its feature flag is on (unknown counts as on).
export function offeredPanes(syncFlag: boolean | null): Pane[] {
  return PANES.filter((pane) => pane !== "sync" || syncFlag !== false);
}

export function shownPane(pane: Pane, syncFlag: boolean | null): Pane {
  return pane === "sync" && syncFlag === false ? "general" : pane;
}

// A pending pane from the native side wins over the one the event carried.
export function nextPane(pending: unknown, requested: unknown, current: Pane): Pane {
  if (typeof pending === "string" && pending) return asPane(pending) ?? "general";
  if (typeof requested === "string" && requested) return asPane(requested) ?? "general";
  return current;
}

export type Platform = "linux" | "macos" | "windows";

export interface ShortcutRow {
  section: "tabs" | "tools" | "goTo" | "window" | "app" | "developer";
  key: string;
  accelerator: string | Partial<Record<Platform, string>>;
}

export const SHORTCUTS: readonly ShortcutRow[] = [
  { section: "tabs", key: "newTab", accelerator: "CmdOrCtrl+T" },
  { section: "tabs", key: "reopenTab", accelerator: "CmdOrCtrl+Shift+T" },
  { section: "tabs", key: "closeTab", accelerator: "CmdOrCtrl+W" },
  { section: "tabs", key: "reloadTab", accelerator: "CmdOrCtrl+R" },
  { section: "tabs", key: "nextTab", accelerator: "Ctrl+Tab" },
  { section: "tabs", key: "previousTab", accelerator: "Ctrl+Shift+Tab" },
  { section: "tools", key: "imageGenerator", accelerator: "CmdOrCtrl+Shift+F" },
  { section: "tools", key: "videoGenerator", accelerator: "CmdOrCtrl+Shift+M" },
  { section: "tools", key: "spaces", accelerator: "CmdOrCtrl+Shift+L" },
  { section: "tools", key: "assistant", accelerator: "CmdOrCtrl+Shift+K" },
  { section: "tools", key: "imageEditor", accelerator: "CmdOrCtrl+Shift+E" },
  { section: "tools", key: "removeBackground", accelerator: "CmdOrCtrl+Shift+B" },
  { section: "tools", key: "imageUpscaler", accelerator: "CmdOrCtrl+Shift+U" },
  { section: "tools", key: "soundEffects", accelerator: "CmdOrCtrl+Shift+X" },
  { section: "goTo", key: "home", accelerator: "CmdOrCtrl+Shift+H" },
  { section: "goTo", key: "projects", accelerator: "CmdOrCtrl+Shift+O" },
  { section: "goTo", key: "profile", accelerator: "CmdOrCtrl+Shift+Y" },
  { section: "goTo", key: "community", accelerator: "CmdOrCtrl+Shift+G" },
  { section: "goTo", key: "stockSearch", accelerator: "CmdOrCtrl+Shift+S" },
  { section: "window", key: "closeWindow", accelerator: "CmdOrCtrl+Shift+W" },
  { section: "window", key: "fullScreen", accelerator: { macos: "Ctrl+Cmd+F", linux: "F11" } },
  { section: "window", key: "zoomIn", accelerator: "CmdOrCtrl+Plus" },
  { section: "window", key: "zoomOut", accelerator: "CmdOrCtrl+Minus" },
  { section: "window", key: "originalSize", accelerator: "CmdOrCtrl+0" },
  { section: "app", key: "importMedia", accelerator: "CmdOrCtrl+O" },
  { section: "app", key: "openDownloads", accelerator: "CmdOrCtrl+Shift+J" },
  { section: "app", key: "preferences", accelerator: "CmdOrCtrl+Comma" },
  { section: "app", key: "quit", accelerator: { macos: "CmdOrCtrl+Q", linux: "CmdOrCtrl+Q" } },
  { section: "developer", key: "inspectTab", accelerator: "CmdOrCtrl+Alt+I" },
  { section: "developer", key: "webviewDiagnostics", accelerator: "CmdOrCtrl+Alt+D" },
  { section: "developer", key: "overnightIdle", accelerator: "CmdOrCtrl+Alt+N" },
  { section: "developer", key: "blankTab", accelerator: "CmdOrCtrl+Alt+B" },
];

export function acceleratorFor(row: ShortcutRow, platform: Platform): string | null {
  return typeof row.accelerator === "string" ? row.accelerator : (row.accelerator[platform] ?? null);
}

// Key caps: "CmdOrCtrl" is Cmd on macOS and Ctrl elsewhere; modifier names are translated
// by the caller (alt, control, shift, command).
export function keyCaps(accelerator: string, platform: Platform): string[] {
  return accelerator.split("+").map((part) => {
    if (part === "CmdOrCtrl") return platform === "macos" ? "command" : "control";
    if (part === "Cmd") return "command";
    if (part === "Ctrl") return "control";
    if (part === "Alt") return "alt";
    if (part === "Shift") return "shift";
    if (part === "Plus") return "+";
    if (part === "Minus") return "-";
    if (part === "Comma") return ",";
    return part;
  });
}

export function visibleShortcuts(platform: Platform, development: boolean): Array<ShortcutRow & { caps: string[] }> {
  return SHORTCUTS.filter((row) => development || row.section !== "developer").flatMap((row) => {
    const accelerator = acceleratorFor(row, platform);
    return accelerator === null ? [] : [{ ...row, caps: keyCaps(accelerator, platform) }];
  });
}

export function currentPlatform(): Platform {
  const text = `${navigator.platform} ${navigator.userAgent}`;
  if (/Mac/i.test(text)) return "macos";
  if (/Win/i.test(text)) return "windows";
  return "linux";
}

export type { DownloadDirectoryAnswer as DownloadDirectory } from "../../framework/commandAnswers";
