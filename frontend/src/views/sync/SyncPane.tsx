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
import { homeFromPaths, overallState, owningLink, parseSyncState, shouldMeasure, type Selection, type SyncLink } from "./syncModel";
import { usePaneData } from "./usePaneData";
import { overallLabel, SYNC_STATE_CHANGED } from "./useSyncState";

export { AddFolder } from "./AddFolder";
export { listFailure, type ListFailure } from "./useRemoteTree";
export { DEFAULT_FOLDER_KEY, SYNC_ACTIVITY, SYNC_ADD_FOLDER_REQUESTED, SYNC_FILE_ERRORS_CLEARED } from "./syncActions";

// One row's dialog at a time: the rows are behind it while it is open.
type RowDialog = { kind: "settings" | "errors" | "remove"; folderReference: string };

export function SyncPane({ onLoaded }: { onLoaded: () => void }) {
  const { t } = useTranslation("sync");
  const runtime = isRuntime();
  const [data, change] = usePaneData(runtime);
  const { state, loadFailed, errors, sizes, paused, removed } = data;
  const measured = useRef<Record<string, number>>({});
  const [adding, setAdding] = useState<{ preselect: Selection | null } | null>(null);
  const [rowDialog, setRowDialog] = useState<RowDialog | null>(null);

  const takePending = useCallback(() => {
    invoke("sync_take_pending_add_folder").then(
      (selection) => selection && setAdding({ preselect: selection }),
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
      if (stateAnswer.status === "rejected") report("sync.bootstrap", stateAnswer.reason, "warning");
      change({ kind: "loaded", state: stateAnswer.status === "fulfilled" ? stateAnswer.value : null });
      if (activity.status === "fulfilled") change({ kind: "activity", payload: activity.value });
      onLoaded();
      takePending();
    });
    const offs = [
      listen(SYNC_STATE_CHANGED, ({ payload }) => {
        const next = parseSyncState(payload);
        if (live && next) change({ kind: "pushed", state: next });
      }),
      listen(SYNC_ACTIVITY, ({ payload }) => live && change({ kind: "activity", payload })),
      listen(SYNC_FILE_ERRORS_CLEARED, ({ payload }) => {
        const cleared = payload as { folderReference?: unknown; fileName?: unknown } | null;
        if (!live || typeof cleared?.folderReference !== "string") return;
        change({ kind: "errors-cleared", folderReference: cleared.folderReference, fileName: typeof cleared.fileName === "string" ? cleared.fileName : null });
      }),
      listen(SYNC_ADD_FOLDER_REQUESTED, () => live && takePending()),
    ];
    return () => {
      live = false;
      for (const off of offs) void off.then((stop) => stop());
    };
  }, [runtime, onLoaded, takePending, change]);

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
  const setLinkPaused = useCallback(
    (link: SyncLink, next: boolean) => {
      change({ kind: "pause-chosen", folderReference: link.folderReference, paused: next });
      invoke("sync_set_link_paused", { folderReference: link.folderReference, paused: next }).then(
        () => action(next ? "pause" : "resume", "succeeded"),
        (error: unknown) => failed("setSyncLinkPaused", next ? "pause" : "resume", error),
      );
    },
    [change],
  );
  // Stable, so that the memoised rows keep their props.
  const showErrors = useCallback((folderReference: string) => setRowDialog({ kind: "errors", folderReference }), []);
  const showSettings = useCallback((folderReference: string) => setRowDialog({ kind: "settings", folderReference }), []);
  const confirmRemove = useCallback((folderReference: string) => setRowDialog({ kind: "remove", folderReference }), []);

  // Disk usage: on first sight and after the synced bytes moved enough.
  useEffect(() => {
    if (!runtime) return;
    for (const link of links) {
      const synced = link.syncedBytes ?? 0;
      if (!shouldMeasure(measured.current[link.folderReference], synced)) continue;
      measured.current[link.folderReference] = synced;
      invoke("sync_local_folder_size", { folderReference: link.folderReference }).then(
        ({ bytes }) => change({ kind: "measured", folderReference: link.folderReference, bytes }),
        (error: unknown) => log(`[sync] localFolderSize failed: ${messageOf(error)}`),
      );
    }
  }, [links, runtime, change]);

  if (state === null) return <p className="text-sm text-neutral-600">{t("loading")}</p>;
  if (!state.flagEnabled) return <p className="text-sm">{t("flagOff")}</p>;

  const overall = overallState(links);
  const dialogLink = rowDialog ? links.find((link) => link.folderReference === rowDialog.folderReference) : undefined;
  const cancelRemove = () => {
    setRowDialog(null);
    action("remove", "cancelled");
  };
  const remove = (reference: string) => {
    setRowDialog(null);
    change({ kind: "remove-chosen", folderReference: reference });
    invoke("sync_remove_link", { folderReference: reference }).then(
      () => action("remove", "succeeded"),
      (error: unknown) => failed("removeSyncLink", "remove", error),
    );
  };
  const dismissErrors = (owner: string) => {
    change({ kind: "errors-dismissed", owner });
    setRowDialog(null);
    invoke("sync_clear_activity_errors", { folderReference: owner }).catch((error: unknown) => log(`[sync] clearActivityErrors failed: ${messageOf(error)}`));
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
            onShowErrors={showErrors}
            onSettings={showSettings}
            onRemove={confirmRemove}
          />
        ))}
      </ul>
      <VolumeFooter links={links} home={home} />
      {rowDialog?.kind === "remove" && (
        <Modal label={t("remove.title")} onClose={cancelRemove}>
          <p className="text-sm">{t("remove.confirm")}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className={secondaryButton} onClick={cancelRemove}>
              {t("cancel")}
            </button>
            <button type="button" className={primaryButton} onClick={() => remove(rowDialog.folderReference)}>
              {t("remove.stop")}
            </button>
          </div>
        </Modal>
      )}
      {rowDialog?.kind === "errors" && (
        <ErrorList
          link={dialogLink ?? null}
          entries={errors.filter((entry) => owningLink(mirroredOwners, entry.folderReference) === rowDialog.folderReference)}
          onDismiss={() => dismissErrors(rowDialog.folderReference)}
          onClose={() => setRowDialog(null)}
        />
      )}
      {rowDialog?.kind === "settings" && dialogLink && (
        <FolderSettings link={dialogLink} size={sizes[rowDialog.folderReference] ?? null} onClose={() => setRowDialog(null)} />
      )}
      {adding && <AddFolder state={state} links={links} preselect={adding.preselect} onAdded={(added) => change({ kind: "added", links: added })} onClose={() => setAdding(null)} />}
    </div>
  );
}
