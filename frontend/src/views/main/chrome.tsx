// What the shell window's screens share: its log, the window controls of a window without
// the desktop's frame, and the icon button style.

import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { currentWindow } from "../../framework/plugins";
import { errorText, invoke, isRuntime } from "../../framework/transport";
import { report } from "../../services/crash";
import { createLogger } from "../../services/log";
import { Icon } from "./Icon";

export const { log } = createLogger("main");

// Every failure also goes to the shell log, so a command the native side lacks shows there.
export function reportAndLog(operation: string, error: unknown, context?: Record<string, unknown>): void {
  log(`${operation}: failed: ${errorText(error)}`);
  report(operation, error, "error", context);
}

export function WindowControls() {
  const { t } = useTranslation("app");
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!isRuntime()) return;
    const refresh = () =>
      invoke("is_window_maximized")
        .then((value) => setMaximized(value === true))
        .catch(() => undefined);
    refresh();
    window.addEventListener("resize", refresh);
    return () => window.removeEventListener("resize", refresh);
  }, []);
  const guard = (promise: Promise<unknown>) => promise.catch((error: unknown) => log(`window control failed: ${String(error)}`));
  return (
    <>
      <button
        type="button"
        aria-label={t("topBar.menu")}
        className={iconButton}
        onClick={(event) => {
          const rect = event.currentTarget.getBoundingClientRect();
          if (isRuntime()) guard(invoke("show_app_menu", { x: Math.round(rect.left), y: Math.round(rect.bottom + 4) }));
        }}
      >
        <Icon name="menu" />
      </button>
      <button type="button" aria-label={t("topBar.minimize")} className={iconButton} onClick={() => isRuntime() && guard(currentWindow().minimize())}>
        <Icon name="minimize" />
      </button>
      <button
        type="button"
        aria-label={maximized ? t("topBar.restore") : t("topBar.maximize")}
        className={iconButton}
        onClick={() => isRuntime() && guard(invoke("toggle_window_maximize"))}
      >
        <Icon name="maximize" />
      </button>
      <button type="button" aria-label={t("topBar.closeWindow")} className={iconButton} onClick={() => isRuntime() && guard(currentWindow().close())}>
        <Icon name="close" />
      </button>
    </>
  );
}

export const iconButton =
  "rounded-md p-2 text-neutral-300 hover:bg-neutral-800 disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
