// Preference broadcast between windows: a page that changes a preference stores it and
// emits the whole set; every window applies what it receives to its own state.

import { emit, isRuntime, listen, type UnlistenFn } from "../framework/transport";
import { type Preferences, writePreferences } from "./storage";

export const PREFERENCES_CHANGED = "tessaran://preferences-changed";

const BOOLEAN_FIELDS = ["keepRunningInTray", "openLinksInApp", "preloadTabs", "showMenuBarIcon", "showProjectNameInTabs"] as const;
const NUMBER_FIELDS = ["shellScale", "tabScale"] as const;

// A payload missing any field, or with a wrong type, is not a preference set.
export function parsePreferencesPayload(payload: unknown): Preferences | null {
  if (typeof payload !== "object" || payload === null || Array.isArray(payload)) return null;
  const record = payload as Record<string, unknown>;
  for (const field of BOOLEAN_FIELDS) if (typeof record[field] !== "boolean") return null;
  for (const field of NUMBER_FIELDS) {
    const value = record[field];
    if (typeof value !== "number" || !Number.isFinite(value)) return null;
  }
  if (record.theme !== "light" && record.theme !== "dark" && record.theme !== "system") return null;
  return {
    keepRunningInTray: record.keepRunningInTray as boolean,
    openLinksInApp: record.openLinksInApp as boolean,
    preloadTabs: record.preloadTabs as boolean,
    showMenuBarIcon: record.showMenuBarIcon as boolean,
    showProjectNameInTabs: record.showProjectNameInTabs as boolean,
    shellScale: record.shellScale as number,
    tabScale: record.tabScale as number,
    theme: record.theme,
  };
}

export async function changePreferences(preferences: Preferences): Promise<void> {
  writePreferences(preferences);
  if (isRuntime()) await emit(PREFERENCES_CHANGED, { ...preferences });
}

export async function onPreferencesChanged(apply: (preferences: Preferences) => void): Promise<UnlistenFn> {
  return listen(PREFERENCES_CHANGED, ({ payload }) => {
    const preferences = parsePreferencesPayload(payload);
    if (preferences) apply(preferences);
  });
}
