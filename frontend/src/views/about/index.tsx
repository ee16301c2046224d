import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { buildSettings } from "../../buildSettings";
import { currentWindow } from "../../framework/plugins";
import { copyText, currentDiagnostics, UNKNOWN_VERSION, useRuntimeInfo } from "../../services/runtimeInfo";
import { fetchReleaseNotes, type ReleaseNotes } from "../../services/releaseNotes";
import { createLogger } from "../../services/log";
import { DialogTitle, Modal, primaryButton, secondaryButton } from "../Modal";
import type { ViewProps } from "../types";
import { NOTICES } from "./notices";

export const FEEDBACK_MS = 1600;

type ClearState = "idle" | "confirm" | "clearing" | "cleared" | "failed";
type NotesState = { status: "loading" } | { status: "failed" } | { status: "ready"; notes: ReleaseNotes };

function useFlash(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const flash = useCallback(() => {
    clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), FEEDBACK_MS);
  }, []);
  return [on, flash];
}

export default function AboutView({ onReady }: ViewProps) {
  const { t } = useTranslation("app");
  const { log, loggedInvoke } = useMemo(() => createLogger("about"), []);
  const info = useRuntimeInfo();
  const [copied, flashCopied] = useFlash();
  const [copyError, setCopyError] = useState(false);
  const [clear, setClear] = useState<ClearState>("idle");
  const clearTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [notes, setNotes] = useState<NotesState | null>(null);
  const [licensesOpen, setLicensesOpen] = useState(false);

  useEffect(() => {
    log("about: mounted");
    onReady?.();
  }, [log, onReady]);
  useEffect(() => () => clearTimeout(clearTimer.current), []);

  const version = info.appVersion ?? UNKNOWN_VERSION;

  const onCopy = () => {
    copyText(currentDiagnostics(info)).then(
      () => {
        setCopyError(false);
        flashCopied();
      },
      () => setCopyError(true),
    );
  };

  const onClear = () => {
    if (clear === "idle") return setClear("confirm");
    if (clear !== "confirm") return;
    setClear("clearing");
    const settle = (outcome: ClearState) => {
      setClear(outcome);
      clearTimer.current = setTimeout(() => setClear("idle"), FEEDBACK_MS);
    };
    loggedInvoke("clear_app_data").then(
      () => settle("cleared"),
      () => settle("failed"),
    );
  };

  const closeWindow = () => {
    currentWindow()
      .close()
      .catch((error: unknown) => log(`window: close failed: ${error instanceof Error ? error.message : String(error)}`));
  };

  const openNotes = () => {
    setNotes({ status: "loading" });
    fetchReleaseNotes(buildSettings.updateEndpoint).then(
      (loaded) => setNotes({ status: "ready", notes: loaded }),
      (error: unknown) => {
        log(`whats-new: failed: ${error instanceof Error ? error.message : String(error)}`);
        setNotes({ status: "failed" });
      },
    );
  };

  const clearLabel = {
    idle: t("about.clear"),
    confirm: t("about.clearConfirm"),
    clearing: t("about.clearing"),
    cleared: t("about.cleared"),
    failed: t("about.clearFailed"),
  }[clear];

  return (
    <main data-view="about" className="flex h-full flex-col items-center gap-2 overflow-auto p-5 text-center text-neutral-900 dark:text-neutral-100">
      <svg viewBox="0 0 64 64" aria-hidden="true" className="h-12 w-12 shrink-0">
        <rect width="64" height="64" rx="14" fill="currentColor" />
        <path d="M18 20h28v6H35v22h-6V26H18z" className="fill-white dark:fill-neutral-900" />
      </svg>
      <h1 className="text-lg font-semibold">{info.appName}</h1>
      <button type="button" className={secondaryButton} onClick={onCopy} aria-label={t("about.copyVersion", { version })}>
        {copied ? t("about.copied") : t("about.version", { version })}
      </button>
      {copyError && (
        <p role="alert" className="text-sm text-red-600">
          {t("about.clipboardUnavailable")}
        </p>
      )}
      <p className="text-xs text-neutral-600 dark:text-neutral-400">
        {info.webview} · {info.platform}
      </p>
      {import.meta.env.DEV && <span className="rounded bg-amber-200 px-2 py-0.5 text-xs text-amber-900">{t("about.devBuild")}</span>}
      <div className="mt-2 flex flex-wrap justify-center gap-2">
        <button type="button" className={secondaryButton} onClick={openNotes}>
          {t("about.whatsNew")}
        </button>
        <button type="button" className={secondaryButton} onClick={() => setLicensesOpen(true)}>
          {t("about.licenses")}
        </button>
        <button
          type="button"
          className={secondaryButton}
          onClick={onClear}
          onBlur={() => setClear((state) => (state === "confirm" ? "idle" : state))}
          disabled={clear === "clearing"}
          aria-live="polite"
        >
          {clearLabel}
        </button>
      </div>
      {/* A way to close the window of its own: some desktops give it a title bar without a ×. */}
      <button type="button" className={`${primaryButton} mt-auto`} onClick={closeWindow}>
        {t("about.close")}
      </button>
      {notes && (
        <Modal onClose={() => setNotes(null)}>
          <DialogTitle className="text-base font-semibold">
            {notes.status === "ready" ? t("about.whatsNewTitle", { version: notes.notes.version }) : t("about.whatsNew")}
          </DialogTitle>
          {notes.status === "loading" && <p className="text-sm">{t("about.notesLoading")}</p>}
          {notes.status === "failed" && <p className="text-sm">{t("about.notesFailed")}</p>}
          {notes.status === "ready" && (
            <>
              {info.appVersion !== null && info.appVersion !== notes.notes.version && (
                <p className="text-sm text-neutral-600 dark:text-neutral-400">{t("about.runningVersion", { version: info.appVersion })}</p>
              )}
              <ul className="list-disc pl-5 text-left text-sm">
                {notes.notes.lines.map((line, index) => (
                  <li key={index}>{line}</li>
                ))}
              </ul>
            </>
          )}
          <button type="button" className={primaryButton} onClick={() => setNotes(null)}>
            {t("about.close")}
          </button>
        </Modal>
      )}
      {licensesOpen && (
        <Modal onClose={() => setLicensesOpen(false)}>
          <DialogTitle className="text-base font-semibold">{t("about.licenses")}</DialogTitle>
          {NOTICES.map((notice) => (
            <section key={notice.name} className="text-left">
              <h3 className="text-sm font-medium">
                {notice.name} · {notice.license}
              </h3>
              {notice.summaryKey && <p className="text-xs text-neutral-600 dark:text-neutral-400">{t(`about.${notice.summaryKey}`)}</p>}
              <pre tabIndex={0} className="mt-1 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-neutral-100 p-2 text-xs dark:bg-neutral-800">
                {notice.text}
              </pre>
            </section>
          ))}
          <button type="button" className={primaryButton} onClick={() => setLicensesOpen(false)}>
            {t("about.close")}
          </button>
        </Modal>
      )}
    </main>
  );
}
