import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { buildSettings } from "../../buildSettings";
import { invoke, isRuntime } from "../../framework/transport";
import { captureAnalytics } from "../../services/crash";
import { createLogger } from "../../services/log";
import { copyText, currentDiagnostics, useRuntimeInfo } from "../../services/runtimeInfo";
import { readItem, removeItem, StorageKey, writeItem } from "../../services/storage";
import { primaryButton, secondaryButton } from "../Modal";
import type { ViewProps } from "../types";
import { analyticsMessage, MAX_FEEDBACK, parseSendResult, referenceId, reportText, supportUrl, type SendResult } from "./feedback";

export const COPIED_MS = 1600;

type Phase = { kind: "idle" } | { kind: "sending" } | { kind: "failed" } | { kind: "sent"; result: SendResult };

function storeDraft(text: string): void {
  if (text.length === 0) removeItem(StorageKey.feedbackDraft);
  else writeItem(StorageKey.feedbackDraft, text);
}

export default function FeedbackView({ onReady }: ViewProps) {
  const { t, i18n } = useTranslation("app");
  const { log, loggedInvoke } = useMemo(() => createLogger("feedback"), []);
  const info = useRuntimeInfo();
  const [text, setText] = useState(() => (readItem(StorageKey.feedbackDraft) ?? "").slice(0, MAX_FEEDBACK));
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const unsent = useRef("");
  useEffect(() => {
    unsent.current = phase.kind === "sent" || phase.kind === "sending" ? "" : text;
  }, [phase, text]);

  useEffect(() => log("form: mounted"), [log]);
  useEffect(() => {
    if (!info.settled) return;
    log("form: runtime info settled");
    onReady?.();
  }, [info.settled, log, onReady]);
  useEffect(() => {
    const onHide = () => {
      if (unsent.current.trim().length > 0) captureAnalytics("desktop_feedback_abandoned", { length: unsent.current.length });
    };
    window.addEventListener("pagehide", onHide);
    return () => {
      window.removeEventListener("pagehide", onHide);
      clearTimeout(copiedTimer.current);
    };
  }, []);

  const onChange = (value: string) => {
    const next = value.slice(0, MAX_FEEDBACK);
    setText(next);
    storeDraft(next);
    if (phase.kind === "failed") setPhase({ kind: "idle" });
  };

  const canSend = text.trim().length > 0 && (phase.kind === "idle" || phase.kind === "failed");

  const onSend = () => {
    if (!canSend) return;
    const message = text;
    removeItem(StorageKey.feedbackDraft);
    setPhase({ kind: "sending" });
    log("send: started");
    loggedInvoke("send_log_report", { diagnostics: reportText(currentDiagnostics(info), message) }).then(
      (answer) => {
        const result = parseSendResult(answer);
        captureAnalytics("desktop_feedback_submitted", {
          sentry_event_id: result.eventId,
          delivery: (answer as { delivery?: unknown } | null)?.delivery ?? null,
          message: analyticsMessage(message.trim()),
        });
        setText("");
        setPhase({ kind: "sent", result });
      },
      (error: unknown) => {
        log(`send: failed: ${error instanceof Error ? error.message : String(error)}`);
        captureAnalytics("desktop_feedback_failed", { length: message.length });
        storeDraft(message);
        setPhase({ kind: "failed" });
      },
    );
  };

  const onCopyReference = (id: string) => {
    copyText(id).then(
      () => {
        clearTimeout(copiedTimer.current);
        setCopied(true);
        copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => undefined,
    );
  };

  const onSupport = () => {
    if (!isRuntime()) return;
    invoke("open_external_url", { url: supportUrl(i18n.language, buildSettings.productWebHost) }).catch((error: unknown) =>
      log(`support: open failed: ${error instanceof Error ? error.message : String(error)}`),
    );
  };

  const format = (n: number) => n.toLocaleString(i18n.language);

  return (
    <main data-view="feedback" className="flex h-full flex-col gap-3 p-5 text-neutral-900 dark:text-neutral-100">
      <h1 className="text-lg font-semibold">{t("feedback.title")}</h1>
      {phase.kind === "sent" ? (
        <section role="status" className="flex flex-col gap-2">
          <p>{phase.result.delivered ? t("feedback.delivered") : t("feedback.queued")}</p>
          {phase.result.eventId && (
            <p className="flex items-center gap-2 text-sm">
              <span>{t("feedback.reference", { id: referenceId(phase.result.eventId) })}</span>
              <button type="button" className={secondaryButton} onClick={() => onCopyReference(referenceId(phase.result.eventId))}>
                {copied ? t("feedback.copied") : t("feedback.copy")}
              </button>
            </p>
          )}
        </section>
      ) : (
        <>
          <label htmlFor="feedback-text" className="text-sm font-medium">
            {t("feedback.label")}
          </label>
          <textarea
            id="feedback-text"
            value={text}
            maxLength={MAX_FEEDBACK}
            placeholder={t("feedback.placeholder")}
            aria-describedby="feedback-counter"
            disabled={phase.kind === "sending"}
            onChange={(event) => onChange(event.target.value)}
            className="min-h-40 flex-1 resize-none rounded-md border border-neutral-300 bg-white p-2 text-sm dark:border-neutral-700 dark:bg-neutral-900"
          />
          <p id="feedback-counter" className="self-end text-xs text-neutral-600 dark:text-neutral-400">
            {t("feedback.counter", { count: format(text.length) as unknown as number, max: format(MAX_FEEDBACK) })}
          </p>
          {phase.kind === "failed" && (
            <p role="alert" className="text-sm text-red-600">
              {t("feedback.failed")}
            </p>
          )}
        </>
      )}
      <div className="flex justify-between gap-2">
        <button type="button" className={secondaryButton} onClick={onSupport}>
          {t("feedback.support")}
        </button>
        {phase.kind !== "sent" && (
          <button type="button" className={primaryButton} onClick={onSend} disabled={!canSend}>
            {phase.kind === "sending" ? t("feedback.sending") : phase.kind === "failed" ? t("feedback.retry") : t("feedback.send")}
          </button>
        )}
      </div>
    </main>
  );
}
