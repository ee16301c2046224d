import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen, type UnlistenFn } from "../../framework/transport";
import { captureAnalytics } from "../../services/crash";
import type { ShellController } from "../../shell/controller";
import { designPageUrl, readLocalMedia, TOOL_CHOICES, toolPageUrl, type LocalMedia, type ToolChoice } from "../../shell/localMedia";
import { Dialog, buttonClass, quietButtonClass } from "./Dialog";

const BATCH_MS = 200;

// Files opened with the program, batched for 200 ms, offered in a chooser once the
// product has loaded; designs open the designer directly.
export function LocalMediaChooser({ controller, productLoaded, onObscure, log }: {
  controller: ShellController;
  productLoaded: boolean;
  onObscure: (obscured: boolean) => void;
  log: (line: string) => void;
}) {
  const { t } = useTranslation("app");
  const [batch, setBatch] = useState<LocalMedia[]>([]);
  const pending = useRef<LocalMedia[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const unlisteners: UnlistenFn[] = [];
    const receive = (value: unknown) => {
      const media = readLocalMedia(value);
      if (!media) {
        log("local-media: refused an opened file that is not a local image or video URL");
        return;
      }
      pending.current.push(media);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        const next = pending.current.splice(0);
        captureAnalytics("desktop_local_media_action", { action: "receive", media_kind: next[0]?.kind, count: next.length });
        setBatch((current) => [...current, ...next]);
      }, BATCH_MS);
    };
    const openDesign = (value: unknown) => {
      const url = designPageUrl(value);
      if (url) controller.openUrl(url, { forceNewTab: true });
      else log("local-design: refused a design open without a valid creation identifier");
    };
    const keep = (promise: Promise<UnlistenFn>) => promise.then((off) => (live ? unlisteners.push(off) : off())).catch(() => undefined);
    keep(listen<unknown>("tessaran://open-local-image", ({ payload }) => receive(payload)));
    keep(listen<unknown>("tessaran://open-local-design", ({ payload }) => openDesign(payload)));
    invoke("take_pending_local_image_opens")
      .then((items) => live && Array.isArray(items) && items.forEach(receive))
      .catch((error: unknown) => log(`local-media: take_pending_local_image_opens failed: ${String(error)}`));
    invoke("take_pending_local_design_opens")
      .then((items) => live && Array.isArray(items) && items.forEach(openDesign))
      .catch((error: unknown) => log(`local-design: take_pending_local_design_opens failed: ${String(error)}`));
    return () => {
      live = false;
      clearTimeout(timer.current);
      for (const off of unlisteners) off();
    };
  }, [controller, log]);

  const visible = productLoaded && batch.length > 0;
  useEffect(() => onObscure(visible), [visible, onObscure]);
  if (!visible) return null;

  const first = batch[0]!;
  const kind = first.kind;
  const choose = (choice: ToolChoice) => {
    captureAnalytics("desktop_local_media_action", { action: "choose", media_kind: kind, count: batch.length, outcome: choice });
    const url = toolPageUrl(first, choice);
    setBatch([]);
    if (url) controller.openUrl(url, { forceNewTab: true });
  };
  const label = (choice: ToolChoice) => (kind === "video" && choice === "generate" ? t("localMedia.generateVideo") : t(`localMedia.${choice}`));
  return (
    <Dialog
      label={t("localMedia.title")}
      onEscape={() => {
        captureAnalytics("desktop_local_media_action", { action: "dismiss", media_kind: kind, count: batch.length });
        setBatch([]);
      }}
    >
      <h2 className="text-lg font-semibold">{t("localMedia.title")}</h2>
      <div className="flex flex-wrap justify-center gap-2">
        {TOOL_CHOICES[kind].map((choice) => (
          <button key={choice} type="button" className={buttonClass} onClick={() => choose(choice)}>
            {label(choice)}
          </button>
        ))}
      </div>
      <button
        type="button"
        className={quietButtonClass}
        onClick={() => {
          captureAnalytics("desktop_local_media_action", { action: "dismiss", media_kind: kind, count: batch.length });
          setBatch([]);
        }}
      >
        {t("localMedia.dismiss")}
      </button>
    </Dialog>
  );
}
