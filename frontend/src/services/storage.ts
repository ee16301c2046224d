// Shell preferences and page state in local storage. Every failure of local storage is
// swallowed: the default applies and the page keeps working.

const PREFIX = "tessaran.desktop.";

export const StorageKey = {
  keepRunningInTray: `${PREFIX}keep-running-in-tray`,
  showMenuBarIcon: `${PREFIX}show-menu-bar-icon`,
  theme: `${PREFIX}theme`,
  openLinksInApp: `${PREFIX}open-links-in-app`,
  showProjectNameInTabs: `${PREFIX}show-project-name-in-tabs`,
  preloadTabs: `${PREFIX}preload-tabs`,
  shellScale: `${PREFIX}shell-scale`,
  tabScale: `${PREFIX}tab-scale`,
  hadSession: `${PREFIX}had-session`,
  locale: `${PREFIX}locale`,
  notificationAlertOffAcknowledged: `${PREFIX}notification-alert-off-acknowledged`,
  syncDefaultFolder: `${PREFIX}sync-default-folder`,
  tabs: `${PREFIX}tabs`,
  settingsSeeded: `${PREFIX}settings-seeded`,
  recentDownloads: `${PREFIX}recent-downloads`,
  websiteEscapeNoticeDismissed: `${PREFIX}website-escape-notice-dismissed`,
  feedbackDraft: "tessaran.feedback.draft",
} as const;

// Page state for the run of the shell window, in session storage: it outlives a reload of
// the page (a recovered renderer reloads it), not the program.
export const SessionKey = {
  // The update prompt's key a person put away ("Next start", "Done", "Dismiss").
  updatePromptDismissed: `${PREFIX}update-prompt-dismissed`,
} as const;

export function readSessionItem(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSessionItem(key: string, value: string | null): void {
  try {
    if (value === null) window.sessionStorage.removeItem(key);
    else window.sessionStorage.setItem(key, value);
  } catch {
    // The page keeps the answer in its own state.
  }
}

export const SCALE_STEPS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5] as const;

export type Theme = "light" | "dark" | "system";

export function readItem(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeItem(key: string, value: string): boolean {
  try {
    window.localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

export function removeItem(key: string): boolean {
  try {
    window.localStorage.removeItem(key);
    return true;
  } catch {
    return false;
  }
}

export function readScale(key: string): number {
  const stored = readItem(key);
  if (stored === null) return 1;
  const value = Number(stored);
  return (SCALE_STEPS as readonly number[]).includes(value) ? value : 1;
}

export function readTheme(): Theme {
  const stored = readItem(StorageKey.theme);
  return stored === "light" || stored === "system" || stored === "dark" ? stored : "dark";
}

export function isMacPlatform(): boolean {
  return typeof navigator !== "undefined" && /mac/i.test(navigator.platform || navigator.userAgent);
}

export interface Preferences {
  keepRunningInTray: boolean;
  openLinksInApp: boolean;
  preloadTabs: boolean;
  showMenuBarIcon: boolean;
  showProjectNameInTabs: boolean;
  shellScale: number;
  tabScale: number;
  theme: Theme;
}

export function readPreferences(): Preferences {
  const keep = readItem(StorageKey.keepRunningInTray);
  return {
    keepRunningInTray: keep === null ? isMacPlatform() : keep === "true",
    openLinksInApp: readItem(StorageKey.openLinksInApp) !== "false",
    preloadTabs: readItem(StorageKey.preloadTabs) !== "false",
    showMenuBarIcon: readItem(StorageKey.showMenuBarIcon) !== "false",
    showProjectNameInTabs: readItem(StorageKey.showProjectNameInTabs) === "true",
    shellScale: readScale(StorageKey.shellScale),
    tabScale: readScale(StorageKey.tabScale),
    theme: readTheme(),
  };
}

export function writePreferences(preferences: Preferences): void {
  writeItem(StorageKey.keepRunningInTray, String(preferences.keepRunningInTray));
  writeItem(StorageKey.openLinksInApp, String(preferences.openLinksInApp));
  writeItem(StorageKey.preloadTabs, String(preferences.preloadTabs));
  writeItem(StorageKey.showMenuBarIcon, String(preferences.showMenuBarIcon));
  writeItem(StorageKey.showProjectNameInTabs, String(preferences.showProjectNameInTabs));
  writeItem(StorageKey.shellScale, String(preferences.shellScale));
  writeItem(StorageKey.tabScale, String(preferences.tabScale));
  writeItem(StorageKey.theme, preferences.theme);
}
