import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { reportAndLog } from "./chrome";

interface Toast {
  id: number;
  status: "progress" | "success" | "error";
  subject: string;
  // Other notices (a refused file, a link, an export) carry their own translated texts.
  title?: string;
  body?: string;
  // A finished download that offers to show the file in its folder.
  revealPath?: string;
}

const offersReveal = (payload: Record<string, unknown>): boolean =>
  payload.status === "success" &&
  typeof payload.revealPath === "string" &&
  payload.revealPath.length > 0 &&
  Array.isArray(payload.actions) &&
  payload.actions.some((action: unknown) => typeof action === "object" && action !== null && (action as { id?: unknown }).id === "reveal");

const TOAST_MS = 5_000;

// Notices no product page took, shown by the shell window itself.
export function DownloadToast() {
  const { t } = useTranslation("app");
  const [toast, setToast] = useState<Toast | null>(null);

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    let off: (() => void) | null = null;
    listen<Record<string, unknown> | null>("tessaran://notice-fallback", ({ payload }) => {
      if (!payload || payload.schema !== 1 || typeof payload.id !== "number") return;
      const status = payload.status;
      if (status !== "progress" && status !== "success" && status !== "error") return;
      const subject = typeof payload.subject === "string" ? payload.subject : "";
      if (payload.kind === "download") return setToast({ id: payload.id, status, subject, revealPath: offersReveal(payload) ? (payload.revealPath as string) : undefined });
      if (typeof payload.title !== "string" || !payload.title) return;
      setToast({ id: payload.id, status, subject, title: payload.title, body: typeof payload.body === "string" ? payload.body : undefined });
    })
      .then((unlisten) => (live ? (off = unlisten) : unlisten()))
      .catch(() => undefined);
    return () => {
      live = false;
      off?.();
    };
  }, []);

  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);

  if (!toast) return null;
  const title = toast.title ?? (toast.status === "progress" ? t("downloads.started") : toast.status === "success" ? t("downloads.complete") : t("downloads.failed"));
  return (
    <div role="status" className="fixed right-4 bottom-4 z-30 rounded-lg bg-neutral-800 px-4 py-3 text-sm text-neutral-100 shadow-lg">
      <p className="font-medium">{title}</p>
      {toast.subject && <p className="text-neutral-400">{toast.subject}</p>}
      {toast.body && <p className="text-neutral-400">{toast.body}</p>}
      {toast.revealPath && (
        <button
          type="button"
          className="mt-2 rounded-md bg-neutral-700 px-2 py-1 text-xs font-medium hover:bg-neutral-600"
          onClick={() => {
            const path = toast.revealPath!;
            setToast(null);
            invoke("open_recent_download", { path }).catch((error: unknown) => reportAndLog("downloads.open", error));
          }}
        >
          {t("downloads.showInFolder")}
        </button>
      )}
    </div>
  );
}
