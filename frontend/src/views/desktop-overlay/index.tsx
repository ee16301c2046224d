import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { emitTo, isRuntime, listen } from "../../framework/transport";
import { DOCK_ACTION_EVENT, DOCK_GROWN_EVENT, DOCK_STATE_EVENT } from "../../shell/checklistDock";
import { parseDockSnapshot, type ChecklistItem, type DockSnapshot } from "../../shell/onboarding";
import type { ViewProps } from "../types";

type Action = Record<string, unknown> & { type: string };
const send = (action: Action) => (isRuntime() ? emitTo("main", DOCK_ACTION_EVENT, action).catch(() => undefined) : Promise.resolve());
// A click made with the pointer (detail > 0) hands the focus back to the tab afterwards.
const viaPointer = (event: React.MouseEvent) => (event.detail > 0 ? { pointer: true } : {});

const button =
  "rounded-md px-2 py-1 text-xs hover:bg-black/10 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:hover:bg-white/10";

// The checklist dock: renders what the shell window sends and reports what the user does.
export default function DesktopOverlayView({ onReady }: ViewProps) {
  const { t } = useTranslation("onboarding");
  const [snapshot, setSnapshot] = useState<DockSnapshot | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const seenDone = useRef(new Set<ChecklistItem>());
  const [fresh, setFresh] = useState<Set<ChecklistItem>>(new Set());

  useEffect(() => {
    document.documentElement.classList.add("bg-transparent");
    document.body.classList.add("bg-transparent");
    onReady?.();
    if (!isRuntime()) return;
    const offs = [
      listen(DOCK_STATE_EVENT, ({ payload }) => {
        const next = parseDockSnapshot(payload);
        if (!next) return;
        setSnapshot((current) => (current && current.seq > next.seq ? current : next));
        void send({ type: "ack", seq: next.seq });
      }),
      listen(DOCK_GROWN_EVENT, () => undefined),
    ];
    void Promise.all(offs).then(() => send({ type: "ready" }));
    return () => {
      for (const off of offs) void off.then((stop) => stop());
    };
  }, [onReady]);

  // Rows newly done animate once.
  useEffect(() => {
    if (!snapshot) return;
    const newly = snapshot.rows.filter((row) => row.done && !seenDone.current.has(row.id)).map((row) => row.id);
    const first = seenDone.current.size === 0 && fresh.size === 0;
    for (const id of newly) seenDone.current.add(id);
    if (newly.length > 0 && !first) void Promise.resolve().then(() => setFresh(new Set(newly)));
  }, [snapshot, fresh.size]);

  useEffect(() => {
    document.documentElement.classList.toggle("dark", snapshot?.theme !== "light");
  }, [snapshot?.theme]);

  useLayoutEffect(() => {
    if (!snapshot || snapshot.folded || !panel.current) return;
    const height = Math.ceil(panel.current.getBoundingClientRect().height);
    if (height > 0) void send({ type: "measure", height });
  }, [snapshot]);

  useEffect(() => {
    if (!snapshot?.folded) return;
    const token = snapshot.foldToken;
    const timer = setTimeout(() => void send({ type: "collapsed", token }), 150);
    return () => clearTimeout(timer);
  }, [snapshot?.folded, snapshot?.foldToken]);

  if (!snapshot || snapshot.rows.length === 0) return null;
  const done = snapshot.rows.filter((row) => row.done).length;
  const total = snapshot.rows.length;

  if (snapshot.folded) {
    return (
      <main data-view="desktop-overlay" className="flex h-full items-end p-0 text-neutral-900 dark:text-neutral-100">
        <button type="button" className="m-4 flex h-12 w-72 items-center justify-between rounded-full bg-white px-4 text-sm shadow-lg dark:bg-neutral-900" onClick={(event) => void send({ type: "unfold", ...viaPointer(event) })} aria-label={t("checklist.unfold")}>
          <span>{t("checklist.title")}</span>
          <span className="tabular-nums">{t("checklist.pill", { done, total })}</span>
        </button>
      </main>
    );
  }

  return (
    <main data-view="desktop-overlay" className="flex h-full items-end text-neutral-900 dark:text-neutral-100">
      <div ref={panel} role="region" aria-label={t("checklist.title")} className="m-4 flex w-[360px] flex-col gap-3 rounded-xl bg-white p-4 shadow-lg dark:bg-neutral-900">
        <div>
          <h1 className="text-sm font-semibold">{t("checklist.title")}</h1>
          <p className="text-xs text-neutral-600 dark:text-neutral-400">{done === total ? t("checklist.allSet") : t("checklist.progress", { done, total })}</p>
        </div>
        <ul className="flex flex-col gap-1">
          {snapshot.rows.map((row) => (
            <li key={row.id} data-row={row.id} data-done={row.done} className={fresh.has(row.id) ? "animate-pulse" : ""}>
              <button
                type="button"
                className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-black/5 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:hover:bg-white/5"
                onClick={(event) => void send({ type: "row", id: row.id, ...viaPointer(event) })}
              >
                <span aria-hidden="true" className={`h-4 w-4 shrink-0 rounded-full border ${row.done ? "border-emerald-500 bg-emerald-500" : "border-neutral-400"}`} />
                <span className={row.done ? "line-through opacity-60" : ""}>{t(`checklist.items.${row.id}`)}</span>
                {row.done && <span className="sr-only">{t("checklist.done")}</span>}
              </button>
              {row.id === "downloads" && !row.done && snapshot.downloadsPath && (
                <div className="ml-8 flex items-center gap-2 text-xs text-neutral-600 dark:text-neutral-400">
                  <span className="truncate">{snapshot.downloadsPath}</span>
                  <button type="button" className={button} onClick={(event) => void send({ type: "accept-downloads", ...viaPointer(event) })}>
                    {t("checklist.useFolder")}
                  </button>
                </div>
              )}
              {row.id === "sync" && snapshot.syncOpenFailed && (
                <p role="alert" className="ml-8 text-xs text-red-600">
                  {t("tour.sync.openFailed")}
                </p>
              )}
              {row.id === "sync" && row.done && snapshot.syncLatestLink && (
                <div className="ml-8 truncate text-xs text-neutral-600 dark:text-neutral-400">
                  {snapshot.syncLatestLink.projectName} · {snapshot.syncLatestLink.localPath}
                </div>
              )}
            </li>
          ))}
        </ul>
        <div className="flex justify-between">
          <button type="button" className={button} onClick={(event) => void send({ type: "fold", ...viaPointer(event) })}>
            {t("checklist.fold")}
          </button>
          <button type="button" className={button} onClick={(event) => void send({ type: "dismiss", ...viaPointer(event) })}>
            {t("checklist.dismiss")}
          </button>
        </div>
      </div>
    </main>
  );
}
