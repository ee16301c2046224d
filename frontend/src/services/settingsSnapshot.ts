// The native settings snapshot: a fresh profile gets the listed local-storage values
// back once, and afterwards every change of them is saved to the native side.

import { invoke } from "../framework/transport";
import { bootData, type BootData } from "./bootData";
import { StorageKey } from "./storage";

export const SNAPSHOT_KEYS: readonly string[] = [
  StorageKey.keepRunningInTray, StorageKey.showMenuBarIcon, StorageKey.theme, StorageKey.openLinksInApp,
  StorageKey.showProjectNameInTabs, StorageKey.preloadTabs, StorageKey.shellScale, StorageKey.tabScale,
  StorageKey.hadSession, StorageKey.locale, StorageKey.notificationAlertOffAcknowledged,
  StorageKey.syncDefaultFolder, StorageKey.tabs,
];

export const SAVE_DELAY_MS = 1000;

// The analytics client's persistence entry (`ph_<project key>_posthog`).
export function isAnalyticsEntry(key: string): boolean {
  return /^ph_.+_posthog$/.test(key);
}

export function isSnapshotKey(key: string): boolean {
  return SNAPSHOT_KEYS.includes(key) || isAnalyticsEntry(key);
}

// Only the identity of the analytics entry is kept.
export function reduceAnalyticsEntry(text: string): string | null {
  try {
    const parsed = JSON.parse(text) as Record<string, unknown>;
    const kept: Record<string, unknown> = {};
    if (parsed.distinct_id !== undefined) kept.distinct_id = parsed.distinct_id;
    if (parsed.$device_id !== undefined) kept.$device_id = parsed.$device_id;
    return JSON.stringify(kept);
  } catch {
    return null;
  }
}

export type SeedOutcome = "already-seeded" | "unavailable" | "seeded";

// `delivered`: the snapshot served with the document, which spares the page the command.
export async function seedSnapshot(
  storage: Storage = window.localStorage,
  delivered: BootData["settingsSnapshot"] = bootData().settingsSnapshot,
): Promise<SeedOutcome> {
  let seeded: string | null;
  try {
    seeded = storage.getItem(StorageKey.settingsSeeded);
  } catch {
    return "unavailable";
  }
  if (seeded !== null) return "already-seeded";
  // A stored file: each value is checked before it is used.
  let snapshot: { values?: unknown } | null;
  if (delivered !== undefined) {
    snapshot = delivered ?? {};
  } else {
    try {
      snapshot = await invoke("load_shell_settings_snapshot");
    } catch {
      return "unavailable";
    }
  }
  try {
    for (const [key, value] of Object.entries(snapshot?.values ?? {})) {
      if (typeof value === "string" && isSnapshotKey(key) && storage.getItem(key) === null) storage.setItem(key, value);
    }
    storage.setItem(StorageKey.settingsSeeded, "1");
  } catch {
    return "unavailable";
  }
  return "seeded";
}

export function collectSnapshot(storage: Storage): Record<string, string> {
  const values: Record<string, string> = {};
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key === null || !isSnapshotKey(key)) continue;
    const value = storage.getItem(key);
    if (value === null) continue;
    if (isAnalyticsEntry(key)) {
      const reduced = reduceAnalyticsEntry(value);
      if (reduced !== null) values[key] = reduced;
    } else {
      values[key] = value;
    }
  }
  return values;
}

export interface SnapshotSync {
  dispose(): void;
  // Resolves when no save is scheduled or running (for tests and shutdown).
  idle(): Promise<void>;
}

export function startSnapshotSync(storage: Storage = window.localStorage): SnapshotSync {
  let generation = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let queue: Promise<void> = Promise.resolve();

  const save = () => {
    queue = queue.then(async () => {
      let values: Record<string, string>;
      try {
        values = collectSnapshot(storage);
      } catch {
        return;
      }
      try {
        const stored = await invoke("save_shell_settings_snapshot", { values, generation });
        if (stored > generation) {
          generation = stored;
          save();
        }
      } catch {
        // The page keeps working on its local values.
      }
    });
  };
  const saveLater = () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      save();
    }, SAVE_DELAY_MS);
  };
  const saveNow = () => {
    clearTimeout(timer);
    timer = undefined;
    save();
  };

  const proto = Object.getPrototypeOf(storage) as Storage;
  const original = { setItem: proto.setItem, removeItem: proto.removeItem, clear: proto.clear };
  proto.setItem = function (this: Storage, key: string, value: string) {
    original.setItem.call(this, key, value);
    if (this === storage && isSnapshotKey(String(key))) saveLater();
  };
  proto.removeItem = function (this: Storage, key: string) {
    original.removeItem.call(this, key);
    if (this === storage && isSnapshotKey(String(key))) saveNow();
  };
  proto.clear = function (this: Storage) {
    original.clear.call(this);
    if (this !== storage) return;
    generation += 1;
    saveNow();
  };

  // Other windows' changes.
  const onStorage = (event: StorageEvent) => {
    if (event.storageArea !== storage) return;
    if (event.key === null) return saveNow();
    if (!isSnapshotKey(event.key)) return;
    if (event.newValue === null) saveNow();
    else saveLater();
  };
  window.addEventListener("storage", onStorage);

  return {
    dispose() {
      clearTimeout(timer);
      Object.assign(proto, original);
      window.removeEventListener("storage", onStorage);
    },
    async idle() {
      let seen: Promise<void> | undefined;
      while (seen !== queue) {
        seen = queue;
        await queue;
      }
    },
  };
}
