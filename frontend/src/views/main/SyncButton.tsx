import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../framework/transport";
import { captureAnalytics, report } from "../../services/crash";
import { overallState, type OverallState } from "../sync/syncModel";
import { overallLabel, useSyncState } from "../sync/useSyncState";

const TONE = { negative: "text-red-400", primary: "text-sky-400", positive: "text-neutral-300" } as const;

// How long a clean finish shows `cloud-done` before the idle cloud.
export const CLOUD_DONE_MS = 4_000;

const PATHS = {
  "warning-fill": "M12 3l9 16H3zM12 10v4M12 17v.5",
  refresh: "M4 12a8 8 0 0114-5l2-2v6h-6l2-2a5 5 0 10 1 6",
  "cloud-done": "M7 18h10a4 4 0 000-8 6 6 0 00-11.5 1.5A3.5 3.5 0 007 18zM9 13l2 2 4-4",
  "cloud-idle": "M7 18h10a4 4 0 000-8 6 6 0 00-11.5 1.5A3.5 3.5 0 007 18z",
} as const;
type SyncIcon = keyof typeof PATHS;

const cleanFinish = (kind: OverallState["kind"]) => kind === "up-to-date" || kind === "some-paused" || kind === "all-paused";

// `cloud-done` for a while once syncing ends without anything needing attention.
function useSyncIcon(kind: OverallState["kind"]): SyncIcon {
  const previous = useRef(kind);
  const [done, setDone] = useState(false);
  useEffect(() => {
    const finished = previous.current === "syncing" && cleanFinish(kind);
    previous.current = kind;
    if (!finished) {
      setDone(false);
      return;
    }
    setDone(true);
    const timer = setTimeout(() => setDone(false), CLOUD_DONE_MS);
    return () => clearTimeout(timer);
  }, [kind]);
  if (kind === "attention") return "warning-fill";
  if (kind === "syncing") return "refresh";
  return done ? "cloud-done" : "cloud-idle";
}

// The top bar's sync button: the overall state at a glance; opens the Sync window.
export function SyncButton({ className }: { className: string }) {
  const { t } = useTranslation("sync");
  const state = useSyncState();
  const overall = overallState(state?.links ?? []);
  const icon = useSyncIcon(overall.kind);
  if (!state?.flagEnabled) return null;
  const label = overallLabel(overall, t);
  const open = () => {
    captureAnalytics("desktop_sync_window_opened", { source: "header" });
    invoke("sync_open_window", {}).catch((error: unknown) => report("sync.window", error));
  };
  return (
    <button type="button" aria-label={t("open", { state: label })} title={label} data-sync-state={overall.kind} className={`${className} relative ${TONE[overall.tone]}`} onClick={open}>
      <svg viewBox="0 0 24 24" aria-hidden="true" data-icon={icon} className={`h-4 w-4 fill-none stroke-current stroke-2 ${icon === "refresh" ? "animate-spin" : ""}`}>
        <path d={PATHS[icon]} />
      </svg>
      {overall.kind === "all-paused" && (
        <svg viewBox="0 0 10 10" aria-hidden="true" data-badge="paused" className="absolute bottom-0.5 right-0.5 h-2 w-2 fill-current">
          <path d="M2 1h2v8H2zM6 1h2v8H6z" />
        </svg>
      )}
    </button>
  );
}
