import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen, type UnlistenFn } from "../../framework/transport";
import { captureAnalytics } from "../../services/crash";
import { readItem, StorageKey, writeItem } from "../../services/storage";
import { MediaExportAnalytics, videoToolDialog, type VideoToolDialog } from "../../shell/mediaExport";
import { Dialog, buttonClass, quietButtonClass, DialogTitle } from "./Dialog";

type Readiness = "denied" | "alert-off" | null;

// The notification-readiness prompt and the video-tool installation dialog; `onObscure`
// tells the strip whether either covers the tabs.
export function Prompts({ onObscure, log }: { onObscure: (obscured: boolean) => void; log: (line: string) => void }) {
  const { t } = useTranslation("app");
  const [readiness, setReadiness] = useState<Readiness>(null);
  const [videoTools, setVideoTools] = useState<VideoToolDialog | null>(null);
  const [dismissedFailure, setDismissedFailure] = useState<string | null>(null);

  useEffect(() => {
    if (!isRuntime()) return;
    const unlisteners: UnlistenFn[] = [];
    let live = true;
    const keep = (promise: Promise<UnlistenFn>) => promise.then((off) => (live ? unlisteners.push(off) : off())).catch(() => undefined);
    keep(
      listen<{ kind?: unknown }>("tessaran://notification-readiness", ({ payload }) => {
        if (payload?.kind === "denied") setReadiness("denied");
        else if (payload?.kind === "alert-off" && readItem(StorageKey.notificationAlertOffAcknowledged) !== "true") setReadiness("alert-off");
      }),
    );
    const exports = new MediaExportAnalytics((event, properties) => captureAnalytics(event, properties));
    keep(
      listen<unknown>("tessaran://media-export-state", ({ payload }) => {
        exports.note(payload);
        setVideoTools(videoToolDialog(payload));
      }),
    );
    invoke("get_media_export_state")
      .then((state) => {
        if (!live) return;
        exports.note(state, true);
        setVideoTools(videoToolDialog(state));
      })
      .catch((error: unknown) => log(`media-export: get_media_export_state failed: ${String(error)}`));
    return () => {
      live = false;
      for (const off of unlisteners) off();
    };
  }, [log]);

  const showVideoTools = videoTools !== null && !(videoTools.mode === "failed" && dismissedFailure === videoTools.code);
  const obscured = readiness !== null || showVideoTools;
  useEffect(() => onObscure(obscured), [obscured, onObscure]);

  const guard = (promise: Promise<unknown>) => promise.catch((error: unknown) => log(`prompt command failed: ${String(error)}`));
  const closeReadiness = () => {
    if (readiness === "alert-off") writeItem(StorageKey.notificationAlertOffAcknowledged, "true");
    setReadiness(null);
  };

  if (showVideoTools && videoTools) {
    const installing = videoTools.mode === "installing";
    const title = installing ? t("videoTools.installingTitle") : t("videoTools.failedTitle");
    return (
      <Dialog>
        <DialogTitle className="text-lg font-semibold">{title}</DialogTitle>
        {installing && (
          <progress className="w-64" max={1} value={videoTools.progress ?? undefined} aria-label={title} />
        )}
        <div className="flex gap-2">
          <button
            type="button"
            className={quietButtonClass}
            onClick={() => {
              if (installing) guard(invoke("cancel_media_export_install"));
              for (const id of videoTools.waitingJobs) guard(invoke("cancel_media_export", { id }));
              if (!installing) setDismissedFailure(videoTools.code);
            }}
          >
            {installing ? t("videoTools.cancel") : t("videoTools.close")}
          </button>
          {!installing && (
            <button
              type="button"
              className={buttonClass}
              onClick={() => {
                guard(invoke("install_media_export_tools"));
                for (const id of videoTools.waitingJobs) guard(invoke("retry_media_export", { id }));
              }}
            >
              {t("videoTools.retry")}
            </button>
          )}
        </div>
      </Dialog>
    );
  }
  if (readiness) {
    const title = readiness === "denied" ? t("readiness.deniedTitle") : t("readiness.alertOffTitle");
    return (
      <Dialog onEscape={closeReadiness}>
        <DialogTitle className="text-lg font-semibold">{title}</DialogTitle>
        <div className="flex gap-2">
          <button type="button" className={quietButtonClass} onClick={closeReadiness}>
            {t("readiness.later")}
          </button>
          <button
            type="button"
            className={buttonClass}
            onClick={() => {
              guard(invoke("open_notification_settings"));
              closeReadiness();
            }}
          >
            {t("readiness.openSettings")}
          </button>
        </div>
      </Dialog>
    );
  }
  return null;
}
