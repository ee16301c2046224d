import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime } from "../../framework/transport";
import { report } from "../../services/crash";
import { secondaryButton } from "../Modal";
import {
  CREATION_TYPES,
  createSaver,
  defaultNotificationPreferences,
  notifyAllState,
  parseNotificationPreferences,
  readinessOf,
  SOUNDS,
  withNotifyAll,
  type CreationType,
  type NotificationPreferences,
  type Readiness,
} from "./notifications";

type Load = { status: "loading" } | { status: "failed" } | { status: "ready" };

export function NotificationsPane() {
  const { t } = useTranslation("preferences");
  const runtime = isRuntime();
  const [load, setLoad] = useState<Load>({ status: "loading" });
  const [prefs, setPrefs] = useState<NotificationPreferences>(defaultNotificationPreferences);
  const [saveError, setSaveError] = useState(false);
  const [previewError, setPreviewError] = useState(false);
  const [readiness, setReadiness] = useState<Readiness>("unknown");
  const [volume, setVolume] = useState(70);
  const allBox = useRef<HTMLInputElement>(null);

  const saver = useMemo(
    () =>
      createSaver(defaultNotificationPreferences(), {
        save: (record) => (runtime ? invoke("set_notification_preferences", { preferences: record }) : Promise.resolve(record)),
        stored: (record) => {
          setPrefs(record);
          setVolume(record.volume);
        },
        failed: (lastStored) => {
          setPrefs(lastStored);
          setVolume(lastStored.volume);
          setSaveError(true);
        },
      }),
    [runtime],
  );

  const read = useCallback(() => {
    const answer = runtime ? invoke("get_notification_preferences") : Promise.resolve(defaultNotificationPreferences());
    answer.then(
      (value) => {
        const record = parseNotificationPreferences(value) ?? defaultNotificationPreferences();
        saver.reset(record);
        setPrefs(record);
        setVolume(record.volume);
        setLoad({ status: "ready" });
      },
      () => setLoad({ status: "failed" }),
    );
  }, [runtime, saver]);

  useEffect(() => read(), [read]);

  useEffect(() => {
    if (!runtime) return;
    const check = () =>
      invoke("get_notification_readiness").then(
        (value) => setReadiness(readinessOf(value)),
        (error: unknown) => report("preferences.notification-readiness", error, "warning"),
      );
    void check();
    window.addEventListener("focus", check);
    return () => window.removeEventListener("focus", check);
  }, [runtime]);

  const allState = notifyAllState(prefs);
  useEffect(() => {
    if (allBox.current) allBox.current.indeterminate = allState === "some";
  }, [allState, load.status]);

  const change = (next: NotificationPreferences) => {
    setSaveError(false);
    setPrefs(next);
    saver.change(next);
  };

  const setType = (type: CreationType, patch: Partial<NotificationPreferences["types"][CreationType]>) =>
    change({ ...prefs, types: { ...prefs.types, [type]: { ...prefs.types[type], ...patch } } });

  const chooseSound = (type: CreationType, sound: string) => {
    setType(type, { sound });
    setPreviewError(false);
    if (!runtime) return;
    invoke("preview_notification_sound", { sound, volume: prefs.volume }).catch(() => setPreviewError(true));
  };

  const sendTest = (type: CreationType) => {
    if (!runtime) return;
    const typeName = t(`notifications.types.${type}`).toLowerCase();
    invoke("test_generation_notification", { creationType: type, title: t("notifications.testTitle"), body: t("notifications.testBody", { type: typeName }) })
      .then((verdict) => {
        if (verdict !== null && verdict !== undefined) setReadiness(readinessOf(verdict));
      })
      .catch((error: unknown) => report("preferences.notification-readiness", error, "warning"));
  };

  if (load.status === "loading") return null;
  if (load.status === "failed") {
    return (
      <div className="flex flex-col items-start gap-2">
        <p role="alert" className="text-sm text-red-600">
          {t("notifications.loadFailed")}
        </p>
        <button
          type="button"
          className={secondaryButton}
          onClick={() => {
            setLoad({ status: "loading" });
            read();
          }}
        >
          {t("notifications.retry")}
        </button>
      </div>
    );
  }

  const check = (id: string, label: string, checked: boolean, onChange: (next: boolean) => void, ref?: React.Ref<HTMLInputElement>) => (
    <label htmlFor={id} className="flex items-center gap-2 py-1.5 text-sm">
      <input id={id} ref={ref} type="checkbox" checked={checked} onChange={(event) => onChange(event.target.checked)} className="h-4 w-4" />
      {label}
    </label>
  );

  return (
    <div className="flex flex-col gap-1">
      {(readiness === "denied" || readiness === "alert-off") && (
        <div role="status" className="mb-2 flex items-center justify-between gap-2 rounded-md bg-amber-100 p-2 text-sm text-amber-900">
          <span>{readiness === "denied" ? t("notifications.denied") : t("notifications.alertOff")}</span>
          <button type="button" className={secondaryButton} onClick={() => void invoke("open_notification_settings").catch(() => undefined)}>
            {t("notifications.openSettings")}
          </button>
        </div>
      )}
      {check("notify-completed", t("notifications.completed"), prefs.completed, (next) => change({ ...prefs, completed: next }))}
      {check("notify-failed", t("notifications.failed"), prefs.failed, (next) => change({ ...prefs, failed: next }))}
      {check("notify-sounds", t("notifications.sounds"), prefs.soundEnabled, (next) => change({ ...prefs, soundEnabled: next }))}
      <label htmlFor="notify-volume" className="flex items-center gap-3 py-1.5 text-sm">
        {t("notifications.volume")}
        <input
          id="notify-volume"
          type="range"
          min={0}
          max={100}
          step={10}
          value={volume}
          disabled={!prefs.soundEnabled}
          onChange={(event) => setVolume(Number(event.target.value))}
          onPointerUp={() => volume !== prefs.volume && change({ ...prefs, volume })}
          onKeyUp={() => volume !== prefs.volume && change({ ...prefs, volume })}
        />
        <span>{volume}</span>
      </label>
      <div className="mt-3 border-t border-neutral-200 pt-2 dark:border-neutral-800">
        {check("notify-all", t("notifications.notifyAll"), allState === "all", (next) => change(withNotifyAll(prefs, next)), allBox)}
        {CREATION_TYPES.map((type) => {
          const typeName = t(`notifications.types.${type}`);
          return (
            <div key={type} className="flex items-center justify-between gap-2">
              {check(`notify-${type}`, typeName, prefs.types[type].notifyAll, (next) => setType(type, { notifyAll: next }))}
              <div className="flex items-center gap-2">
                <select
                  aria-label={t("notifications.sound", { type: typeName })}
                  value={prefs.types[type].sound}
                  disabled={!prefs.soundEnabled}
                  onChange={(event) => chooseSound(type, event.target.value)}
                  className="rounded-md border border-neutral-300 bg-transparent px-2 py-1 text-sm dark:border-neutral-700"
                >
                  {SOUNDS.map((sound) => (
                    <option key={sound} value={sound}>
                      {t(`notifications.soundNames.${sound}`)}
                    </option>
                  ))}
                </select>
                <button type="button" className={secondaryButton} aria-label={t("notifications.testFor", { type: typeName })} onClick={() => sendTest(type)} disabled={!runtime}>
                  {t("notifications.test")}
                </button>
              </div>
            </div>
          );
        })}
      </div>
      {saveError && (
        <p role="alert" className="text-sm text-red-600">
          {t("notifications.saveFailed")}
        </p>
      )}
      {previewError && (
        <p role="alert" className="text-sm text-red-600">
          {t("notifications.previewFailed")}
        </p>
      )}
    </div>
  );
}
