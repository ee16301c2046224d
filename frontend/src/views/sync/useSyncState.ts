import { useEffect, useState } from "react";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { parseSyncState, type OverallKind, type OverallState, type SyncState } from "./syncModel";

export const SYNC_STATE_CHANGED = "tessaran://sync-state-changed";

// The sync state as the native side last told it; null until known (or outside the runtime).
export function useSyncState(): SyncState | null {
  const [state, setState] = useState<SyncState | null>(null);
  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const unlisten = listen(SYNC_STATE_CHANGED, ({ payload }) => {
      const next = parseSyncState(payload);
      if (live && next) setState(next);
    });
    invoke("sync_get_state").then(
      (answer) => live && setState((current) => current ?? answer),
      () => undefined,
    );
    return () => {
      live = false;
      void unlisten.then((off) => off());
    };
  }, []);
  return state;
}

const LABEL_KEYS: Record<OverallKind, string> = {
  empty: "overall.empty",
  attention: "overall.attention",
  syncing: "overall.syncing",
  starting: "overall.starting",
  "all-paused": "overall.allPaused",
  "some-paused": "overall.somePaused",
  "up-to-date": "overall.upToDate",
};

export function overallLabel(overall: OverallState, t: (key: string, values?: Record<string, unknown>) => string): string {
  return t(LABEL_KEYS[overall.kind], { count: overall.count });
}
