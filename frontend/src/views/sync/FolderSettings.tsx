import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../framework/transport";
import { messageOf } from "../../services/crash";
import { DialogTitle, Modal, primaryButton, secondaryButton } from "../Modal";
import { FilterEditor } from "./FilterEditor";
import { FOLDER_PRESETS, limitBytes, limitChoice, LimitEditor, type LimitChoice } from "./LimitEditor";
import { action, failed } from "./syncActions";
import { filtersOf, formatBytes, GB, refusalText, sameFilters, widens, type SyncFilters, type SyncLink } from "./syncModel";

// One folder's filters and size limit, its move and the restore of missing files.
export function FolderSettings({ link, size, onClose }: { link: SyncLink; size: number | null; onClose: () => void }) {
  const { t } = useTranslation("sync");
  const original = useMemo(() => filtersOf(link), [link]);
  const [filters, setFilters] = useState<SyncFilters>(original);
  // A changed limit asks again before it deletes files.
  const [{ limit, deleteConfirmed }, setLimitState] = useState<{ limit: LimitChoice; deleteConfirmed: boolean }>(() => ({
    limit: limitChoice(link.maxBytes ?? null, FOLDER_PRESETS),
    deleteConfirmed: false,
  }));
  const [message, setMessage] = useState<string | null>(null);
  const [confirmRestore, setConfirmRestore] = useState(false);
  const newLimit = limitBytes(limit, GB);
  const used = size ?? link.syncedBytes ?? 0;
  const wouldDelete = typeof newLimit === "number" && newLimit !== link.maxBytes && used > newLimit ? used - newLimit : 0;

  const done = async () => {
    if (newLimit === undefined) return;
    if (wouldDelete > 0 && !deleteConfirmed) return;
    try {
      if (!sameFilters(filters, original)) {
        await invoke("sync_set_link_filters", { folderReference: link.folderReference, filters });
        action("set-filters", "succeeded", { widened: widens(original, filters) });
      }
      if (newLimit !== (link.maxBytes ?? null)) {
        await invoke("sync_set_link_max_bytes", { folderReference: link.folderReference, maxBytes: newLimit });
        action("set-size-limit", "succeeded");
      }
      onClose();
    } catch (error) {
      failed("updateSyncLink", "set-filters", error);
      setMessage(t("settings.saveFailed"));
    }
  };

  const move = () =>
    invoke("sync_pick_local_folder").then(
      (picked) => {
        if (!picked) return action("move", "cancelled");
        return invoke("sync_move_link", { folderReference: link.folderReference, localParentPath: picked }).then(
          () => {
            action("move", "succeeded");
            setMessage(null);
          },
          (error: unknown) => {
            failed("moveSyncLink", "move", error);
            setMessage(refusalText(messageOf(error), t, t("settings.moveFailed")));
          },
        );
      },
      (error: unknown) => failed("pickLocalFolder", "move", error),
    );

  const restore = () => {
    setConfirmRestore(false);
    invoke("sync_restore_missing", { folderReference: link.folderReference }).then(
      (restored) => {
        setMessage(restored === 0 ? t("settings.nothingMissing") : t("settings.restoring", { count: restored }));
        action("restore-missing", restored === 0 ? "noop" : "succeeded", { forgotten: restored });
      },
      (error: unknown) => failed("restoreMissing", "restore-missing", error),
    );
  };

  return (
    <Modal onClose={onClose}>
      <DialogTitle asChild><h3 className="text-base font-semibold">{t("settings.title", { name: link.folderName })}</h3></DialogTitle>
      <FilterEditor filters={filters} onChange={setFilters} twoWay={false} projectReference={link.projectReference} />
      <LimitEditor label={t("limits.folder")} presets={FOLDER_PRESETS} unit={GB} placeholder="12" value={limit} onChange={(next) => setLimitState({ limit: next, deleteConfirmed: false })} />
      {typeof newLimit === "number" && (
        <p className="text-xs text-neutral-600 dark:text-neutral-400">
          {used > newLimit ? t("settings.over", { limit: formatBytes(newLimit) }) : t("settings.usage", { used: formatBytes(used), limit: formatBytes(newLimit) })}
        </p>
      )}
      {wouldDelete > 0 && (
        <div role="alert" className="flex flex-col gap-1 rounded bg-amber-50 p-2 text-sm text-amber-900">
          {t("settings.deleteWarning", { limit: formatBytes(newLimit as number), size: formatBytes(wouldDelete) })}
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={deleteConfirmed} onChange={(event) => setLimitState({ limit, deleteConfirmed: event.target.checked })} />
            {t("settings.deleteOnDone")}
          </label>
        </div>
      )}
      {message && <p className="text-sm">{message}</p>}
      {confirmRestore ? (
        <div className="flex items-center gap-2 text-sm">
          {t("settings.restoreConfirm")}
          <button type="button" className={secondaryButton} onClick={restore}>
            {t("settings.restore")}
          </button>
          <button type="button" className={secondaryButton} onClick={() => setConfirmRestore(false)}>
            {t("cancel")}
          </button>
        </div>
      ) : null}
      <div className="flex flex-wrap justify-between gap-2">
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={() => void move()}>
            {t("settings.move")}
          </button>
          <button type="button" className={secondaryButton} onClick={() => setConfirmRestore(true)}>
            {t("settings.restore")}
          </button>
        </div>
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="button" className={primaryButton} disabled={newLimit === undefined || (wouldDelete > 0 && !deleteConfirmed)} onClick={() => void done()}>
            {t("done")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
