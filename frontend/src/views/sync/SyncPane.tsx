import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { messageOf, report } from "../../services/crash";
import { Modal, primaryButton, secondaryButton } from "../Modal";
import { AddFolder } from "./AddFolder";
import { ErrorList } from "./ErrorList";
import { FolderSettings } from "./FolderSettings";
import { LinkRow, VolumeFooter } from "./LinkRow";
import { action, failed, log, SYNC_ACTIVITY, SYNC_ADD_FOLDER_REQUESTED, SYNC_FILE_ERRORS_CLEARED } from "./syncActions";
import {
  homeFromPaths,
  keepUnchanged,
  mergeErrors,
  overallState,
  owningLink,
  parseSyncState,
  shouldMeasure,
  UNREADABLE_STATE,
  type ActivityError,
  type Selection,
  type SyncLink,
  type SyncState,
} from "./syncModel";
import { overallLabel, SYNC_STATE_CHANGED } from "./useSyncState";

export { AddFolder, listFailure, type ListFailure } from "./AddFolder";
export { DEFAULT_FOLDER_KEY, SYNC_ACTIVITY, SYNC_ADD_FOLDER_REQUESTED, SYNC_FILE_ERRORS_CLEARED } from "./syncActions";

function preselection(value: unknown): Selection | null {
  const record = value as Partial<Selection> | null;
  if (!record || typeof record.folderReference !== "string" || typeof record.projectReference !== "string") return null;
  return {
    folderReference: record.folderReference,
    folderName: typeof record.folderName === "string" ? record.folderName : "",
    projectReference: record.projectReference,
    projectName: typeof record.projectName === "string" ? record.projectName : "",
  };
}

export function SyncPane({ onLoaded }: { onLoaded: () => void }) {
  const { t } = useTranslation("sync");
  const runtime = isRuntime();
  const [state, setState] = useState<SyncState | null>(() => (runtime ? null : UNREADABLE_STATE));
  const [loadFailed, setLoadFailed] = useState(false);
  const [errors, setErrors] = useState<ActivityError[]>([]);
  const [sizes, setSizes] = useState<Record<string, number>>({});
  const measured = useRef<Record<string, number>>({});
  const [paused, setPaused] = useState<Record<string, boolean>>({});
  const [removed, setRemoved] = useState<Set<string>>(new Set());
  const [adding, setAdding] = useState<{ preselect: Selection | null } | null>(null);
  const [settingsFor, setSettingsFor] = useState<string | null>(null);
  const [errorsFor, setErrorsFor] = useState<string | null>(null);
  const [confirmRemove, setConfirmRemove] = useState<string | null>(null);

  const takePending = useCallback(() => {
    invoke("sync_take_pending_add_folder").then(
      (answer) => {
        const selection = preselection(answer);
        if (selection) setAdding({ preselect: selection });
      },
      (error: unknown) => log(`[sync] takePendingAddFolder failed: ${messageOf(error)}`),
    );
  }, []);

  useEffect(() => {
    if (!runtime) {
      onLoaded();
      return;
    }
    let live = true;
    Promise.allSettled([invoke("sync_get_state"), invoke("sync_get_activity", { limit: 50 })]).then(([stateAnswer, activity]) => {
      if (!live) return;
      const parsed = stateAnswer.status === "fulfilled" ? parseSyncState(stateAnswer.value) : null;
      if (parsed) setState((current) => current ?? parsed);
      else {
        if (stateAnswer.status === "rejected") report("sync.bootstrap", stateAnswer.reason, "warning");
        setLoadFailed(true);
        setState((current) => current ?? UNREADABLE_STATE);
      }
      if (activity.status === "fulfilled") setErrors((current) => mergeErrors(current, activity.value));
      onLoaded();
      takePending();
    });
    const offs = [
      listen(SYNC_STATE_CHANGED, ({ payload }) => {
        const next = parseSyncState(payload);
        if (!live || !next) return;
        setState((current) => (current ? { ...next, links: keepUnchanged(current.links, next.links) } : next));
        setLoadFailed(false);
        setPaused((current) => (Object.keys(current).length === 0 ? current : {}));
        setRemoved((current) => (current.size === 0 ? current : new Set()));
      }),
      listen(SYNC_ACTIVITY, ({ payload }) => live && setErrors((current) => mergeErrors(current, payload))),
      listen(SYNC_FILE_ERRORS_CLEARED, ({ payload }) => {
        const cleared = payload as { folderReference?: unknown; fileName?: unknown } | null;
        if (!live || typeof cleared?.folderReference !== "string") return;
        setErrors((current) => current.filter((entry) => entry.folderReference !== cleared.folderReference || (typeof cleared.fileName === "string" && entry.fileName !== cleared.fileName)));
      }),
      listen(SYNC_ADD_FOLDER_REQUESTED, () => live && takePending()),
    ];
    return () => {
      live = false;
      for (const off of offs) void off.then((stop) => stop());
    };
  }, [runtime, onLoaded, takePending]);

  const links = useMemo(
    () => (state?.links ?? []).filter((link) => !removed.has(link.folderReference)).map((link) => (link.folderReference in paused ? { ...link, paused: paused[link.folderReference] } : link)),
    [state, removed, paused],
  );
  const home = useMemo(() => homeFromPaths(links.map((link) => link.localPath)), [links]);
  const mirroredOwners = state?.mirroredFolderOwners;
  // Errors per owning link, counted once per change rather than once per row.
  const errorCounts = useMemo(() => {
    const counts = new Map<string, number>();
    for (const entry of errors) {
      const owner = owningLink(mirroredOwners, entry.folderReference);
      counts.set(owner, (counts.get(owner) ?? 0) + 1);
    }
    return counts;
  }, [errors, mirroredOwners]);
  const setLinkPaused = useCallback((link: SyncLink, next: boolean) => {
    setPaused((current) => ({ ...current, [link.folderReference]: next }));
    invoke("sync_set_link_paused", { folderReference: link.folderReference, paused: next }).then(
      () => action(next ? "pause" : "resume", "succeeded"),
      (error: unknown) => failed("setSyncLinkPaused", next ? "pause" : "resume", error),
    );
  }, []);

  // Disk usage: on first sight and after the synced bytes moved enough.
  useEffect(() => {
    if (!runtime) return;
    for (const link of links) {
      const synced = link.syncedBytes ?? 0;
      if (!shouldMeasure(measured.current[link.folderReference], synced)) continue;
      measured.current[link.folderReference] = synced;
      invoke("sync_local_folder_size", { folderReference: link.folderReference }).then(
        (answer) => {
          const bytes = (answer as { bytes?: unknown } | null)?.bytes;
          if (typeof bytes === "number") setSizes((current) => ({ ...current, [link.folderReference]: bytes }));
        },
        (error: unknown) => log(`[sync] localFolderSize failed: ${messageOf(error)}`),
      );
    }
  }, [links, runtime]);

  if (state === null) return <p className="text-sm text-neutral-600">{t("loading")}</p>;
  if (!state.flagEnabled) return <p className="text-sm">{t("flagOff")}</p>;

  const overall = overallState(links);
  const errorsOf = (reference: string) => {
    return errors.filter((entry) => owningLink(mirroredOwners, entry.folderReference) === reference);
  };

  const remove = (reference: string) => {
    setConfirmRemove(null);
    setRemoved((current) => new Set(current).add(reference));
    invoke("sync_remove_link", { folderReference: reference }).then(
      () => action("remove", "succeeded"),
      (error: unknown) => failed("removeSyncLink", "remove", error),
    );
  };
  return (
    <div data-sync-pane className="flex flex-col gap-3">
      {loadFailed && (
        <p role="alert" className="text-sm text-red-600">
          {t("loadFailed")}
        </p>
      )}
      <div className="flex items-center justify-between gap-3">
        <p className={`text-sm font-medium ${overall.tone === "negative" ? "text-red-600" : overall.tone === "primary" ? "text-sky-600" : ""}`} data-overall={overall.kind}>
          {overallLabel(overall, t)}
        </p>
        <button type="button" className={primaryButton} onClick={() => setAdding({ preselect: null })}>
          {t("add.open")}
        </button>
      </div>
      <p className="text-xs text-neutral-600 dark:text-neutral-400">{state.uploadsEnabled ? t("twoWay") : t("oneWay")}</p>
      <ul aria-label={t("title")} className="flex flex-col divide-y divide-neutral-200 dark:divide-neutral-800">
        {links.map((link) => (
          <LinkRow
            key={link.folderReference}
            link={link}
            errorCount={errorCounts.get(link.folderReference) ?? 0}
            size={sizes[link.folderReference]}
            home={home}
            twoWay={state.uploadsEnabled}
            t={t}
            onPause={setLinkPaused}
            onShowErrors={setErrorsFor}
            onSettings={setSettingsFor}
            onRemove={setConfirmRemove}
          />
        ))}
      </ul>
      <VolumeFooter links={links} home={home} />
      {confirmRemove !== null && (
        <Modal label={t("remove.title")} onClose={() => (setConfirmRemove(null), action("remove", "cancelled"))}>
          <p className="text-sm">{t("remove.confirm")}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className={secondaryButton} onClick={() => (setConfirmRemove(null), action("remove", "cancelled"))}>
              {t("cancel")}
            </button>
            <button type="button" className={primaryButton} onClick={() => remove(confirmRemove)}>
              {t("remove.stop")}
            </button>
          </div>
        </Modal>
      )}
      {errorsFor !== null && (
        <ErrorList
          link={links.find((link) => link.folderReference === errorsFor) ?? null}
          entries={errorsOf(errorsFor)}
          onDismiss={() => {
            const owner = errorsFor;
            setErrors((current) => current.filter((entry) => owningLink(mirroredOwners, entry.folderReference) !== owner));
            setErrorsFor(null);
            invoke("sync_clear_activity_errors", { folderReference: owner }).catch((error: unknown) => log(`[sync] clearActivityErrors failed: ${messageOf(error)}`));
          }}
          onClose={() => setErrorsFor(null)}
        />
      )}
      {settingsFor !== null && links.some((link) => link.folderReference === settingsFor) && (
        <FolderSettings link={links.find((link) => link.folderReference === settingsFor)!} size={sizes[settingsFor] ?? null} onClose={() => setSettingsFor(null)} />
      )}
      {adding && (
        <AddFolder
          state={state}
          links={links}
          preselect={adding.preselect}
          onAdded={(added) => setState((current) => (current ? { ...current, links: [...current.links, ...added.filter((link) => !current.links.some((old) => old.folderReference === link.folderReference))] } : current))}
          onClose={() => setAdding(null)}
        />
      )}
    </div>
  );
}
