// Notification settings: the record, its defaults, and a saver that stores one record at a
// time and, when changes arrive during a save, stores the newest once that save ends.

export const CREATION_TYPES = ["image", "video", "audio", "other"] as const;
export type CreationType = (typeof CREATION_TYPES)[number];
export const SOUNDS = ["system", "none", "chime", "sparkle", "droplet", "bloom", "success", "ready", "pulse", "scan", "arrival", "error"] as const;

export interface TypePreference {
  notifyAll: boolean;
  sound: string;
}

export interface NotificationPreferences {
  completed: boolean;
  failed: boolean;
  soundEnabled: boolean;
  volume: number;
  types: Record<CreationType, TypePreference>;
}

export function defaultNotificationPreferences(): NotificationPreferences {
  const types = Object.fromEntries(CREATION_TYPES.map((type) => [type, { notifyAll: false, sound: "system" }])) as Record<CreationType, TypePreference>;
  return { completed: true, failed: true, soundEnabled: true, volume: 70, types };
}

export function parseNotificationPreferences(value: unknown): NotificationPreferences | null {
  const record = value as Partial<NotificationPreferences> | null;
  if (!record || typeof record !== "object") return null;
  const base = defaultNotificationPreferences();
  const bool = (field: unknown, fallback: boolean) => (typeof field === "boolean" ? field : fallback);
  const volume = typeof record.volume === "number" && Number.isFinite(record.volume) ? Math.min(100, Math.max(0, Math.round(record.volume / 10) * 10)) : base.volume;
  const types = { ...base.types };
  for (const type of CREATION_TYPES) {
    const entry = (record.types as Record<string, Partial<TypePreference>> | undefined)?.[type];
    types[type] = { notifyAll: bool(entry?.notifyAll, false), sound: typeof entry?.sound === "string" ? entry.sound : "system" };
  }
  return { completed: bool(record.completed, true), failed: bool(record.failed, true), soundEnabled: bool(record.soundEnabled, true), volume, types };
}

export type AllState = "all" | "none" | "some";

export function notifyAllState(preferences: NotificationPreferences): AllState {
  const on = CREATION_TYPES.filter((type) => preferences.types[type].notifyAll).length;
  return on === CREATION_TYPES.length ? "all" : on === 0 ? "none" : "some";
}

export function withNotifyAll(preferences: NotificationPreferences, on: boolean): NotificationPreferences {
  const types = { ...preferences.types };
  for (const type of CREATION_TYPES) types[type] = { ...types[type], notifyAll: on };
  return { ...preferences, types };
}

export type Readiness = "ready" | "denied" | "alert-off" | "unknown";

export function readinessOf(value: unknown): Readiness {
  const record = value as { readable?: unknown; authorized?: unknown; determined?: unknown; alertEnabled?: unknown } | null;
  if (!record || record.readable !== true) return "unknown";
  if (record.determined === true && record.authorized === false) return "denied";
  if (record.authorized === true && record.alertEnabled === false) return "alert-off";
  return "ready";
}

export interface SaverCallbacks {
  save(preferences: NotificationPreferences): Promise<unknown>;
  // The record now stored (the answer when it is one, else what was sent).
  stored(preferences: NotificationPreferences): void;
  // A save failed: the page goes back to the last stored record.
  failed(lastStored: NotificationPreferences): void;
}

export function createSaver(initial: NotificationPreferences, callbacks: SaverCallbacks) {
  let lastStored = initial;
  let saving = false;
  let queued: NotificationPreferences | null = null;

  const run = (record: NotificationPreferences) => {
    saving = true;
    callbacks.save(record).then(
      (answer) => {
        lastStored = parseNotificationPreferences(answer) ?? record;
        saving = false;
        const next = queued;
        queued = null;
        if (next) run(next);
        else callbacks.stored(lastStored);
      },
      () => {
        saving = false;
        queued = null;
        callbacks.failed(lastStored);
      },
    );
  };

  return {
    change(record: NotificationPreferences) {
      if (saving) queued = record;
      else run(record);
    },
    reset(record: NotificationPreferences) {
      lastStored = record;
    },
    get busy() {
      return saving;
    },
  };
}
