import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText, invoke, isRuntime, listen } from "../../framework/transport";
import { report } from "../../services/crash";
import { formatBytes } from "../sync/syncModel";
import { secondaryButton } from "../Modal";
import { MEDIA_EXPORT_STATE, refusalKey, videoToolsRow, type VideoToolsRow as Row } from "./videoTools";

// "Video conversion tools": install, cancel, remove or try again, following the export state.
export function VideoToolsRow() {
  const { t } = useTranslation("preferences");
  const [row, setRow] = useState<Row | null>(null);
  const [size, setSize] = useState<number | null>(null);
  const [message, setMessage] = useState<{ text: string; alert: boolean } | null>(null);
  const [pending, setPending] = useState(false);
  const status = row?.status ?? null;

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const off = listen<unknown>(MEDIA_EXPORT_STATE, ({ payload }) => live && setRow(videoToolsRow(payload)));
    invoke("get_media_export_state").then(
      (state) => live && setRow((current) => current ?? videoToolsRow(state)),
      (error: unknown) => report("media-export.command", error, "warning"),
    );
    return () => {
      live = false;
      void off.then((unlisten) => unlisten());
    };
  }, []);

  useEffect(() => {
    if (status !== "ready") return;
    let live = true;
    invoke("get_media_export_tools_size").then(
      (bytes) => live && setSize(bytes > 0 ? bytes : null),
      (error: unknown) => report("media-export.command", error, "warning"),
    );
    return () => {
      live = false;
    };
  }, [status, row?.version]);

  if (!row) return null;

  const textOf = (error: unknown) => {
    const text = errorText(error);
    const key = refusalKey(text);
    return key ? t(key) : text || t("videoTools.commandFailed");
  };
  const run = (command: "install_media_export_tools" | "cancel_media_export_install" | "remove_media_export_tools") => {
    setMessage(null);
    setPending(true);
    invoke(command)
      .then(
        // A native answer in words (the system provides the tool, say) is shown as it is.
        (answer) => typeof answer === "string" && answer && setMessage({ text: answer, alert: false }),
        (error: unknown) => {
          const text = errorText(error);
          if (text !== "busy") report("media-export.command", error, "warning", { command });
          setMessage({ text: textOf(error), alert: true });
        },
      )
      .finally(() => setPending(false));
  };

  let detail: string;
  let action: { label: string; command: Parameters<typeof run>[0] } | null;
  switch (row.status) {
    case "ready":
      if (row.system) {
        detail = t("videoTools.systemTools");
        action = null;
        break;
      }
      detail = size === null ? t("videoTools.readyNoSize", { version: row.version }) : t("videoTools.ready", { version: row.version, size: formatBytes(size) });
      action = { label: t("videoTools.remove"), command: "remove_media_export_tools" };
      break;
    case "installing":
      detail = row.progress === null ? t("videoTools.preparing") : t("videoTools.downloading", { percent: Math.round(row.progress * 100) });
      action = { label: t("videoTools.cancel"), command: "cancel_media_export_install" };
      break;
    case "failed":
      detail = row.code && refusalKey(row.code) ? t(refusalKey(row.code)!) : t("videoTools.commandFailed");
      action = { label: t("videoTools.retry"), command: "install_media_export_tools" };
      break;
    default:
      detail = t("videoTools.absent");
      action = { label: t("videoTools.install"), command: "install_media_export_tools" };
  }

  return (
    <>
      <h3 className="mt-4 text-sm font-semibold">{t("videoTools.title")}</h3>
      <div className="flex items-center justify-between gap-4 py-2" data-video-tools={row.status}>
        <div className="min-w-0">
          <div className="text-sm font-medium">{t("videoTools.row")}</div>
          <div className="text-xs text-neutral-600 dark:text-neutral-400" aria-live="polite">
            {detail}
          </div>
          {row.status === "installing" && <progress className="mt-1 w-48" max={1} value={row.progress ?? undefined} aria-label={t("videoTools.row")} />}
        </div>
        {action && (
          <button type="button" className={secondaryButton} disabled={pending} onClick={() => run(action.command)}>
            {action.label}
          </button>
        )}
      </div>
      {message && (
        <p role={message.alert ? "alert" : "status"} className={`text-sm ${message.alert ? "text-red-600" : "text-neutral-600 dark:text-neutral-400"}`}>
          {message.text}
        </p>
      )}
    </>
  );
}
