import { useCallback, useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { currentWindow, launchAtLogin } from "../../framework/plugins";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { captureAnalytics, report } from "../../services/crash";
import { createLogger } from "../../services/log";
import { changePreferences, onPreferencesChanged } from "../../services/preferences";
import { readPreferences, SCALE_STEPS, type Preferences, type Theme } from "../../services/storage";
import { primaryButton, secondaryButton } from "../Modal";
import type { ViewProps } from "../types";
import { SyncPane } from "../sync/SyncPane";
import { overallState } from "../sync/syncModel";
import { overallLabel, useSyncState } from "../sync/useSyncState";
import { NotificationsPane } from "./NotificationsPane";
import { VideoToolsRow } from "./VideoToolsRow";
import { currentPlatform, initialPane, nextPane, offeredPanes, shownPane, visibleShortcuts, type DownloadDirectory, type Pane } from "./panes";

export const SETTINGS_SHOW_PANE = "tessaran://settings-show-pane";

const PANE_LABELS: Record<Pane, string> = {
  general: "sections.general",
  appearance: "sections.appearance",
  tabs: "sections.tabsAndLinks",
  shortcuts: "sections.shortcuts",
  notifications: "notifications.title",
  sync: "sync:title",
};

const DOT_TONE = { negative: "bg-red-500", primary: "bg-sky-500", positive: "bg-emerald-500" } as const;

type Outcome = "succeeded" | "failed" | "cancelled";
const changed = (key: string, value: unknown, outcome: Outcome) => captureAnalytics("desktop_preference_changed", { key, value, outcome });

function Switch({ label, description, checked, disabled, onChange }: { label: string; description?: string; checked: boolean; disabled?: boolean; onChange: (next: boolean) => void }) {
  return (
    <div className="flex items-center justify-between gap-4 py-2">
      <div>
        <div className="text-sm font-medium">{label}</div>
        {description && <div className="text-xs text-neutral-600 dark:text-neutral-400">{description}</div>}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={label}
        disabled={disabled}
        onClick={() => onChange(!checked)}
        className="h-6 w-11 shrink-0 rounded-full bg-neutral-300 p-0.5 aria-checked:bg-sky-600 disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:bg-neutral-700"
      >
        <span className={`block h-5 w-5 rounded-full bg-white transition-transform ${checked ? "translate-x-5" : ""}`} />
      </button>
    </div>
  );
}

function GeneralPane({ prefs, update, onLoaded }: { prefs: Preferences; update: (patch: Partial<Preferences>, key: string, value: unknown) => void; onLoaded: () => void }) {
  const { t } = useTranslation("preferences");
  const runtime = isRuntime();
  const [launch, setLaunch] = useState<boolean | null>(null);
  const [launchError, setLaunchError] = useState<string | null>(null);
  const [downloads, setDownloads] = useState<DownloadDirectory | null>(null);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  // False where the desktop shows no tray icon (GNOME without a tray extension).
  const [trayShown, setTrayShown] = useState(true);

  useEffect(() => {
    if (!runtime) return onLoaded();
    let live = true;
    const autostart = launchAtLogin.isEnabled().then(
      (enabled) => live && setLaunch(enabled === true),
      (error: unknown) => {
        report("preferences.autostart", error, "warning");
        if (live) setLaunchError(t("general.launchReadFailed"));
      },
    );
    // A failed read changed nothing: it says that there is no folder (the native log says why).
    const folder = invoke("get_download_directory").then(
      (answer) => live && setDownloads(answer),
      (error: unknown) => {
        report("preferences.download-directory", error, "warning");
        if (live) setDownloadError(t("downloads.unavailable"));
      },
    );
    invoke("get_desktop_session").then(
      (session) => live && setTrayShown(session.trayShown !== false),
      (error: unknown) => report("preferences.desktop-session", error, "warning"),
    );
    void Promise.all([autostart, folder]).then(() => live && onLoaded());
    return () => {
      live = false;
    };
  }, [runtime, onLoaded, t]);

  const toggleLaunch = (next: boolean) => {
    setLaunchError(null);
    (next ? launchAtLogin.enable() : launchAtLogin.disable()).then(
      () => {
        setLaunch(next);
        changed("launch-at-login", next, "succeeded");
      },
      (error: unknown) => {
        report("preferences.autostart", error, "warning");
        setLaunchError(t("general.launchUpdateFailed"));
        changed("launch-at-login", next, "failed");
      },
    );
  };

  const refreshFolder = () =>
    invoke("get_download_directory").then(setDownloads);

  const setFolder = (path: string | null) => {
    setDownloadError(null);
    invoke("set_download_directory", { path })
      .then(refreshFolder)
      .then(
        () => changed("download-directory", path === null ? "default" : "custom", "succeeded"),
        (error: unknown) => {
          report("preferences.download-directory", error, "warning");
          setDownloadError(t("downloads.failed"));
          changed("download-directory", path === null ? "default" : "custom", "failed");
        },
      );
  };

  const pickFolder = () => {
    invoke("pick_download_directory").then(
      (picked) => {
        if (picked) setFolder(picked);
        else changed("download-directory", "custom", "cancelled");
      },
      (error: unknown) => {
        report("preferences.download-directory", error, "warning");
        setDownloadError(t("downloads.failed"));
      },
    );
  };

  const setAsk = (next: boolean) => {
    setDownloadError(null);
    invoke("set_download_ask_each_time", { askEachTime: next })
      .then(refreshFolder)
      .then(
        () => changed("download-ask-each-time", next, "succeeded"),
        (error: unknown) => {
          report("preferences.download-directory", error, "warning");
          setDownloadError(t("downloads.failed"));
          changed("download-ask-each-time", next, "failed");
        },
      );
  };

  return (
    <>
      <Switch
        label={t("general.keepRunning")}
        description={trayShown ? t("general.keepRunningDescription") : t("general.keepRunningNoTray")}
        checked={prefs.keepRunningInTray}
        onChange={(next) => update({ keepRunningInTray: next }, "keep-running-in-tray", next)}
      />
      <Switch
        label={t("general.launchAtLogin")}
        description={!runtime ? t("general.desktopOnly") : trayShown ? t("general.launchAtLoginDescription") : t("general.launchAtLoginNoTray")}
        checked={launch === true}
        disabled={!runtime || launch === null}
        onChange={toggleLaunch}
      />
      {launchError && (
        <p role="alert" className="text-sm text-red-600">
          {launchError}
        </p>
      )}
      <h3 className="mt-4 text-sm font-semibold">{t("downloads.title")}</h3>
      <Switch label={t("downloads.askEachTime")} checked={downloads?.askEachTime === true} disabled={!downloads} onChange={setAsk} />
      <div className="flex items-center justify-between gap-4 py-2">
        <div className="min-w-0">
          <div className="text-sm font-medium">{t("downloads.folder")}</div>
          <div className="truncate text-xs text-neutral-600 dark:text-neutral-400">{downloads?.path ?? ""}</div>
          {downloads?.warning && <div className="text-xs text-amber-700">{downloads.warning}</div>}
        </div>
        <div className="flex shrink-0 gap-2">
          {downloads?.chosenPath && (
            <button type="button" className={secondaryButton} onClick={() => setFolder(null)}>
              {t("downloads.useDefault")}
            </button>
          )}
          <button type="button" className={secondaryButton} onClick={pickFolder} disabled={!runtime}>
            {t("downloads.change")}
          </button>
        </div>
      </div>
      {downloadError && (
        <p role="alert" className="text-sm text-red-600">
          {downloadError}
        </p>
      )}
      <VideoToolsRow />
    </>
  );
}

function ScaleRow({ label, value, onChange }: { label: string; value: number; onChange: (next: number) => void }) {
  const { t } = useTranslation("preferences");
  const steps = SCALE_STEPS as readonly number[];
  const index = steps.indexOf(value);
  return (
    <div className="flex items-center justify-between gap-4 py-2">
      <div className="text-sm font-medium">
        {label} <span className="text-neutral-600 dark:text-neutral-400">{Math.round(value * 100)}%</span>
      </div>
      <div className="flex gap-2">
        <button type="button" className={secondaryButton} aria-label={t("appearance.smallerFor", { target: label })} disabled={index <= 0} onClick={() => onChange(steps[index - 1]!)}>
          {t("appearance.smaller")}
        </button>
        <button type="button" className={secondaryButton} aria-label={t("appearance.biggerFor", { target: label })} disabled={index >= steps.length - 1} onClick={() => onChange(steps[index + 1]!)}>
          {t("appearance.bigger")}
        </button>
        <button type="button" className={secondaryButton} aria-label={t("appearance.resetFor", { target: label })} disabled={value === 1} onClick={() => onChange(1)}>
          {t("appearance.reset")}
        </button>
      </div>
    </div>
  );
}

function AppearancePane({ prefs, update }: { prefs: Preferences; update: (patch: Partial<Preferences>, key: string, value: unknown) => void }) {
  const { t } = useTranslation("preferences");
  const themes: Theme[] = ["dark", "light", "system"];
  return (
    <>
      <div role="radiogroup" aria-label={t("appearance.theme")} className="flex items-center justify-between py-2">
        <span className="text-sm font-medium">{t("appearance.theme")}</span>
        <div className="flex gap-1">
          {themes.map((theme) => (
            <button
              key={theme}
              type="button"
              role="radio"
              aria-checked={prefs.theme === theme}
              onClick={() => update({ theme }, "theme", theme)}
              className={`${secondaryButton} aria-checked:bg-sky-700 aria-checked:text-white`}
            >
              {t(`appearance.${theme}`)}
            </button>
          ))}
        </div>
      </div>
      <h3 className="mt-4 text-sm font-semibold">{t("appearance.scale")}</h3>
      <ScaleRow label={t("appearance.app")} value={prefs.shellScale} onChange={(next) => update({ shellScale: next }, "app-scale", `${Math.round(next * 100)}%`)} />
      <ScaleRow label={t("appearance.pages")} value={prefs.tabScale} onChange={(next) => update({ tabScale: next }, "page-scale", `${Math.round(next * 100)}%`)} />
    </>
  );
}

function TabsPane({ prefs, update }: { prefs: Preferences; update: (patch: Partial<Preferences>, key: string, value: unknown) => void }) {
  const { t } = useTranslation("preferences");
  return (
    <>
      <Switch label={t("tabs.preload")} description={t("tabs.preloadDescription")} checked={prefs.preloadTabs} onChange={(next) => update({ preloadTabs: next }, "preload-tabs", next)} />
      <Switch label={t("tabs.projectName")} checked={prefs.showProjectNameInTabs} onChange={(next) => update({ showProjectNameInTabs: next }, "show-project-name-in-tabs", next)} />
    </>
  );
}

function ShortcutsPane() {
  const { t } = useTranslation("preferences");
  const rows = useMemo(() => visibleShortcuts(currentPlatform(), import.meta.env.DEV), []);
  const sections = [...new Set(rows.map((row) => row.section))];
  return (
    <>
      {sections.map((section) => (
        <table key={section} className="mb-3 w-full text-sm">
          <caption className="py-1 text-left font-semibold">{t(`shortcuts.sections.${section}`)}</caption>
          <tbody>
            {rows
              .filter((row) => row.section === section)
              .map((row) => (
                <tr key={row.key}>
                  <th scope="row" className="py-1 text-left font-normal">
                    {t(`shortcuts.rows.${row.key}`)}
                  </th>
                  <td className="py-1 text-right">
                    {row.caps.map((cap, index) => (
                      <kbd key={index} className="ml-1 rounded border border-neutral-300 px-1.5 text-xs dark:border-neutral-700">
                        {["alt", "control", "shift", "command"].includes(cap) ? t(`shortcuts.keys.${cap}`) : cap}
                      </kbd>
                    ))}
                  </td>
                </tr>
              ))}
          </tbody>
        </table>
      ))}
    </>
  );
}

export default function PreferencesView({ onReady }: ViewProps) {
  const { t } = useTranslation("preferences");
  const { log } = useMemo(() => createLogger("preferences"), []);
  const { t: tSync } = useTranslation("sync");
  const [requestedPane, setPane] = useState<Pane>(() => initialPane(window.location.search));
  const syncState = useSyncState();
  const syncFlag = syncState ? syncState.flagEnabled : null;
  const pane = shownPane(requestedPane, syncFlag);
  const panes = offeredPanes(syncFlag);
  const syncOverall = syncState ? overallState(syncState.links) : null;
  const [prefs, setPrefs] = useState<Preferences>(readPreferences);

  useEffect(() => {
    log(`preferences: mounted pane=${pane}`);
    // Only the first pane is logged.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [log]);

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const ask = (requested: unknown) =>
      invoke("take_pending_settings_pane").then(
        (pending) => live && setPane((current) => nextPane(pending, requested, current)),
        () => live && setPane((current) => nextPane(null, requested, current)),
      );
    void ask(null);
    const unlistenShow = listen(SETTINGS_SHOW_PANE, ({ payload }) => void ask(payload));
    const unlistenPrefs = onPreferencesChanged((next) => live && setPrefs(next));
    return () => {
      live = false;
      void unlistenShow.then((off) => off());
      void unlistenPrefs.then((off) => off());
    };
  }, []);

  const update = useCallback(
    (patch: Partial<Preferences>, key: string, value: unknown) => {
      const next = { ...prefs, ...patch };
      setPrefs(next);
      changePreferences(next).then(
        () => changed(key, value, "succeeded"),
        () => changed(key, value, "failed"),
      );
    },
    [prefs],
  );

  const onLoaded = useCallback(() => onReady?.(), [onReady]);
  useEffect(() => {
    if (pane !== "general" && pane !== "sync") onReady?.();
  }, [pane, onReady]);

  const close = () => {
    if (!isRuntime()) return;
    currentWindow()
      .close()
      .catch((error: unknown) => log(`window: close failed: ${String(error)}`));
  };

  const onNavKey = (event: React.KeyboardEvent) => {
    const index = panes.indexOf(pane);
    const target =
      event.key === "ArrowDown" ? panes[(index + 1) % panes.length] : event.key === "ArrowUp" ? panes[(index - 1 + panes.length) % panes.length] : null;
    if (!target) return;
    event.preventDefault();
    setPane(target);
    document.getElementById(`pane-tab-${target}`)?.focus();
  };

  return (
    <main data-view="preferences" className="flex h-full text-neutral-900 dark:text-neutral-100">
      <nav aria-label={t("navigation")} className="w-48 shrink-0 border-r border-neutral-200 p-3 dark:border-neutral-800">
        <h1 className="mb-3 text-base font-semibold">{t("title")}</h1>
        <div role="tablist" aria-orientation="vertical" onKeyDown={onNavKey} className="flex flex-col gap-1">
          {panes.map((entry) => (
            <button
              key={entry}
              id={`pane-tab-${entry}`}
              type="button"
              role="tab"
              aria-selected={pane === entry}
              aria-controls="preferences-pane"
              tabIndex={pane === entry ? 0 : -1}
              onClick={() => setPane(entry)}
              className="rounded-md px-2 py-1.5 text-left text-sm hover:bg-neutral-100 aria-selected:bg-neutral-200 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:hover:bg-neutral-800 dark:aria-selected:bg-neutral-800"
            >
              {t(PANE_LABELS[entry])}
              {entry === "sync" && syncOverall && (
                <span aria-hidden="true" title={overallLabel(syncOverall, tSync)} data-sync-dot={syncOverall.tone} className={`ml-2 inline-block h-2 w-2 rounded-full ${DOT_TONE[syncOverall.tone]}`} />
              )}
            </button>
          ))}
        </div>
      </nav>
      <div className="flex min-w-0 flex-1 flex-col">
        <section
          id="preferences-pane"
          role="tabpanel"
          aria-labelledby={`pane-tab-${pane}`}
          data-pane={pane}
          // A tab stop of its own, so a pane without controls can still be scrolled by keyboard.
          tabIndex={0}
          className="flex-1 overflow-auto p-5 focus-visible:outline focus-visible:outline-2 focus-visible:-outline-offset-2 focus-visible:outline-sky-500"
        >
          <h2 className="mb-3 text-base font-semibold">{t(PANE_LABELS[pane])}</h2>
          {pane === "general" && <GeneralPane prefs={prefs} update={update} onLoaded={onLoaded} />}
          {pane === "appearance" && <AppearancePane prefs={prefs} update={update} />}
          {pane === "tabs" && <TabsPane prefs={prefs} update={update} />}
          {pane === "shortcuts" && <ShortcutsPane />}
          {pane === "notifications" && <NotificationsPane />}
          {pane === "sync" && <SyncPane onLoaded={onLoaded} />}
        </section>
        <div className="flex justify-end border-t border-neutral-200 p-3 dark:border-neutral-800">
          <button type="button" className={primaryButton} onClick={close}>
            {t("done")}
          </button>
        </div>
      </div>
    </main>
  );
}
