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

// The page's first frame goes out without the controls' glyphs: stroked paths cost the engine
// a good part of a first frame where it draws in software. They follow a frame later, in a
// box of their size; controls mounted after that draw them at once.
let firstFrameOut = false;

function useGlyphs(): boolean {
  const [shown, setShown] = useState(firstFrameOut);
  useEffect(() => {
    if (shown) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        firstFrameOut = true;
        setShown(true);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [shown]);
  return shown;
}

// Tests only: the next controls mounted wait for a first frame again.
export function resetGlyphsForTest(): void {
  firstFrameOut = false;
}

function Glyph({ name, shown }: { name: string; shown: boolean }) {
  return shown ? <Icon name={name} /> : <span aria-hidden="true" className="block h-4 w-4" />;
}

export function WindowControls() {
  const { t } = useTranslation("app");
  const glyphs = useGlyphs();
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
  // A window minimised from under the pointer comes back with the pointer still there but no
  // pointer event since: − shows no hover until the pointer moves over it again.
  const [minimizedFromHere, setMinimizedFromHere] = useState(false);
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
        <Glyph name="menu" shown={glyphs} />
      </button>
      <button
        type="button"
        aria-label={t("topBar.minimize")}
        data-hover={minimizedFromHere ? "off" : undefined}
        className={minimizedFromHere ? iconButtonNoHover : iconButton}
        onPointerMove={() => minimizedFromHere && setMinimizedFromHere(false)}
        onClick={() => {
          setMinimizedFromHere(true);
          if (isRuntime()) guard(currentWindow().minimize());
        }}
      >
        <Glyph name="minimize" shown={glyphs} />
      </button>
      <button
        type="button"
        aria-label={maximized ? t("topBar.restore") : t("topBar.maximize")}
        className={iconButton}
        onClick={() => isRuntime() && guard(invoke("toggle_window_maximize"))}
      >
        <Glyph name={maximized ? "restore" : "maximize"} shown={glyphs} />
      </button>
      <button type="button" aria-label={t("topBar.closeWindow")} className={iconButton} onClick={() => isRuntime() && guard(currentWindow().close())}>
        <Glyph name="close" shown={glyphs} />
      </button>
    </>
  );
}

export const iconButton =
  "rounded-md p-2 text-neutral-300 hover:bg-neutral-800 disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
const iconButtonNoHover = iconButton.replace(" hover:bg-neutral-800", "");
