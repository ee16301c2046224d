import { useTranslation } from "react-i18next";
import { invoke } from "../../framework/transport";
import { captureAnalytics, report } from "../../services/crash";
import { overallState } from "../sync/syncModel";
import { overallLabel, useSyncState } from "../sync/useSyncState";

const TONE = { negative: "text-red-400", primary: "text-sky-400", positive: "text-neutral-300" } as const;

// The top bar's sync button: the overall state at a glance; opens the Sync window.
export function SyncButton({ className }: { className: string }) {
  const { t } = useTranslation("sync");
  const state = useSyncState();
  if (!state?.flagEnabled) return null;
  const overall = overallState(state.links);
  const label = overallLabel(overall, t);
  const open = () => {
    captureAnalytics("desktop_sync_window_opened", { source: "header" });
    invoke("sync_open_window", {}).catch((error: unknown) => report("sync.open-window", error));
  };
  return (
    <button type="button" aria-label={t("open", { state: label })} title={label} data-sync-state={overall.kind} className={`${className} ${TONE[overall.tone]}`} onClick={open}>
      <svg viewBox="0 0 24 24" aria-hidden="true" className={`h-4 w-4 fill-none stroke-current stroke-2 ${overall.kind === "syncing" ? "animate-spin" : ""}`}>
        <path d={overall.kind === "attention" ? "M12 3l9 16H3zM12 10v4M12 17v.5" : overall.kind === "syncing" ? "M4 12a8 8 0 0114-5l2-2v6h-6l2-2a5 5 0 10 1 6" : "M7 18h10a4 4 0 000-8 6 6 0 00-11.5 1.5A3.5 3.5 0 007 18z"} />
      </svg>
    </button>
  );
}
