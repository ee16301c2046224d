import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { processControl, updater as updaterPlugin } from "../../framework/plugins";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { captureAnalytics, report } from "../../services/crash";
import { readSessionItem, SessionKey, writeSessionItem } from "../../services/storage";
import { createUpdater, dismissible, notesLines, progressPercent, promptKey, promptVisible, type UpdaterDeps, type UpdateSnapshot } from "../../shell/updates";
import { Dialog, buttonClass, quietButtonClass, DialogTitle } from "./Dialog";

export function defaultUpdaterDeps(): UpdaterDeps {
  return {
    runtime: isRuntime(),
    check: () => updaterPlugin.check(),
    installLocation: () => invoke("get_updater_install_location"),
    downloadAndInstall: (onEvent) => updaterPlugin.downloadAndInstall(onEvent),
    restart: () => processControl.restart(),
    capture: captureAnalytics,
    report: (operation, error) => report(operation, error),
    now: () => Date.now(),
  };
}

function titleAndBody(snapshot: UpdateSnapshot, t: (key: string, values?: Record<string, unknown>) => string): [string, string | null] {
  const update = snapshot.update;
  const mandatory = update?.isMandatory === true;
  switch (snapshot.state) {
    case "disabled":
      return [t("disabled.title"), t("productionOnly")];
    case "idle":
    case "checking":
      return [t("checking.title"), null];
    case "up-to-date":
      return [t("upToDate.title"), t("upToDate.body")];
    case "available":
      return mandatory ? [t("required.title"), t("required.body", { version: update!.version })] : [t("available.title"), t("available.body", { version: update!.version })];
    case "downloading":
      return [t("updating.title"), t("updating.downloading")];
    case "installing":
      return [t("updating.title"), t("updating.installing")];
    case "ready-to-relaunch":
      return [t("ready.title"), null];
    case "relaunch-error":
      return [t("relaunchError.title"), snapshot.error && "text" in snapshot.error ? snapshot.error.text : null];
    case "error": {
      const advice = snapshot.error && "key" in snapshot.error ? t(snapshot.error.key) : snapshot.errorCode === "network" ? t("advice.network") : t("advice.generic");
      const body = mandatory ? (snapshot.errorCode === "network" ? t("requiredFailed.network") : t("requiredFailed.install")) : advice;
      if (snapshot.checkFailed) return [t("checkFailed.title"), body];
      if (snapshot.failureKind === "blocked-install-location") return [t("blocked.title"), advice];
      return [t("installFailed.title"), body];
    }
  }
}

// The update prompt over the tabs: checks at start, on focus and on the menu's
// "check-updates", and offers, installs and restarts.
export function UpdatePrompt({ onObscure, deps }: { onObscure: (shown: boolean) => void; deps?: UpdaterDeps }) {
  const { t } = useTranslation("updater");
  const resolved = useMemo(() => deps ?? defaultUpdaterDeps(), [deps]);
  const controller = useMemo(() => createUpdater(resolved), [resolved]);
  const snapshot = useSyncExternalStore(controller.subscribe, () => controller.snapshot);
  const [manual, setManual] = useState(false);
  // A person's answer outlives a reload of the page (a recovered renderer), for the run.
  const [dismissed, setDismissedState] = useState<string | null>(() => readSessionItem(SessionKey.updatePromptDismissed));
  const setDismissed = useCallback((value: string | null) => {
    writeSessionItem(SessionKey.updatePromptDismissed, value);
    setDismissedState(value);
  }, []);
  const viewed = useRef(new Set<string>());

  useEffect(() => {
    if (controller.snapshot.state === "idle") void controller.check("startup");
    const onFocus = () => void controller.check("focus");
    window.addEventListener("focus", onFocus);
    const unlisten = isRuntime()
      ? listen<string>("tessaran://desktop-action", ({ payload }) => {
          if (payload !== "check-updates") return;
          setManual(true);
          setDismissed(null);
          void controller.check("manual");
        })
      : null;
    return () => {
      window.removeEventListener("focus", onFocus);
      void unlisten?.then((off) => off());
    };
  }, [controller, setDismissed]);

  const shown = promptVisible(snapshot, manual, dismissed);
  const key = promptKey(snapshot);
  useEffect(() => onObscure(shown), [shown, onObscure]);
  useEffect(() => {
    if (!shown || viewed.current.has(key)) return;
    viewed.current.add(key);
    resolved.capture("desktop_update_prompt_viewed", {
      trigger: snapshot.lastCheckTrigger,
      state: snapshot.state,
      new_version: snapshot.update?.version ?? null,
      mandatory: snapshot.update?.isMandatory === true,
    });
  }, [shown, key, snapshot, resolved]);

  if (!shown) return null;
  const canDismiss = dismissible(snapshot);
  const dismiss = () => {
    if (!canDismiss) return;
    setDismissed(key);
    setManual(false);
    resolved.capture("desktop_update_prompt_dismissed", { state: snapshot.state, new_version: snapshot.update?.version ?? null });
  };
  const [title, body] = titleAndBody(snapshot, t);
  const percent = progressPercent(snapshot.progress);
  const busy = snapshot.state === "downloading" || snapshot.state === "installing";
  const notes = snapshot.state === "available" && snapshot.update ? notesLines(snapshot.update.body) : [];

  return (
    <Dialog onEscape={canDismiss ? dismiss : () => undefined}>
      <DialogTitle className="text-lg font-semibold">{title}</DialogTitle>
      {body && <p className="text-sm text-neutral-300">{body}</p>}
      {notes.length > 0 && (
        <section className="w-full text-left" aria-label={t("whatsNew")}>
          <h3 className="text-sm font-medium">{t("whatsNew")}</h3>
          <ul tabIndex={0} className="max-h-24 list-disc overflow-auto pl-5 text-sm">
            {notes.map((line, index) => (
              <li key={index}>{line}</li>
            ))}
          </ul>
        </section>
      )}
      {busy && (
        <div className="w-full">
          {snapshot.state === "installing" ? (
            <p className="text-sm">{t("installingShort")}</p>
          ) : percent === null ? (
            <p className="text-sm">{t("preparing")}</p>
          ) : null}
          <progress className="w-full" aria-label={t("progress")} max={100} value={snapshot.state === "downloading" && percent !== null ? percent : undefined} />
        </div>
      )}
      <div className="flex gap-2">
        {snapshot.state === "available" && !snapshot.update?.isMandatory && (
          <button type="button" className={quietButtonClass} onClick={dismiss}>
            {t("actions.nextStart")}
          </button>
        )}
        {(snapshot.state === "error" || snapshot.state === "relaunch-error") && canDismiss && (
          <button type="button" className={quietButtonClass} onClick={dismiss}>
            {t("actions.dismiss")}
          </button>
        )}
        {["ready-to-relaunch", "up-to-date", "disabled"].includes(snapshot.state) && canDismiss && (
          <button type="button" className={quietButtonClass} onClick={dismiss}>
            {t("actions.done")}
          </button>
        )}
        {snapshot.state === "available" && (
          <button type="button" className={buttonClass} onClick={() => void controller.install()}>
            {t("actions.updateNow")}
          </button>
        )}
        {snapshot.state === "error" && (
          <button type="button" className={buttonClass} onClick={() => void (snapshot.update ? controller.install() : controller.check("manual"))}>
            {t("actions.tryAgain")}
          </button>
        )}
        {snapshot.state === "relaunch-error" && (
          <button type="button" className={buttonClass} onClick={() => void controller.retryRestart()}>
            {t("actions.tryRelaunch")}
          </button>
        )}
      </div>
    </Dialog>
  );
}
