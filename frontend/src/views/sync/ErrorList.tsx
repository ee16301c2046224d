import { useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../framework/transport";
import { messageOf } from "../../services/crash";
import { DialogTitle, Modal, primaryButton, secondaryButton } from "../Modal";
import { log, rowButton } from "./syncActions";
import { errorReasonKey, relativeTime, type ActivityError, type SyncLink } from "./syncModel";

// The failed files of one folder, each with its reason and age.
export function ErrorList({ link, entries, onDismiss, onClose }: { link: SyncLink | null; entries: ActivityError[]; onDismiss: () => void; onClose: () => void }) {
  const { t } = useTranslation("sync");
  const [now] = useState(() => Date.now() / 1000);
  return (
    <Modal onClose={onClose}>
      <DialogTitle asChild>
        <h3 className="text-base font-semibold">{t("errorList.title", { name: link?.folderName ?? "" })}</h3>
      </DialogTitle>
      <ul className="flex flex-col gap-2 text-sm">
        {entries.map((entry) => {
          const reason = errorReasonKey(entry.reason);
          const when = relativeTime(entry.at, now);
          return (
            <li key={entry.id} data-error={entry.id}>
              <div className="font-medium">{t("errorList.entry", { verb: t("errorList.verb"), fileName: entry.fileName })}</div>
              <div className="text-xs text-neutral-600 dark:text-neutral-400">
                {"key" in reason ? t(reason.key) : reason.text} · {"date" in when ? when.date : t(when.key, { count: when.count })}
              </div>
              {entry.creationReference && (
                <button
                  type="button"
                  className={rowButton}
                  onClick={() =>
                    invoke("sync_open_creation_in_app", { creationReference: entry.creationReference! }).catch((error: unknown) => log(`[sync] openCreationInApp failed: ${messageOf(error)}`))
                  }
                >
                  {t("errorList.open", { name: entry.fileName })}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <div className="flex justify-end gap-2">
        <button type="button" className={secondaryButton} onClick={onDismiss}>
          {t("errorList.dismiss")}
        </button>
        <button type="button" className={primaryButton} onClick={onClose}>
          {t("done")}
        </button>
      </div>
    </Modal>
  );
}
