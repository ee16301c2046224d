// The frame every secondary window shares: the boot loader until the content is ready
// (or the watchdog gives up), the system theme when the shell theme is "system", and
// Escape to close.

import { currentWindow } from "../framework/plugins";
import { isRuntime } from "../framework/transport";
import { readTheme } from "./storage";

export const BOOT_LOADER_WATCHDOG_MS = 8000;

export function dismissBootLoader(): void {
  document.documentElement.removeAttribute("data-boot-loader");
  document.getElementById("boot-loader")?.remove();
}

export interface WindowFrameOptions {
  log: (line: string) => void;
  closeOnEscape?: boolean;
}

export interface WindowFrame {
  contentReady(): void;
  dispose(): void;
}

export function applyTheme(dark: boolean): void {
  const root = document.documentElement;
  root.setAttribute("data-theme", dark ? "dark" : "light");
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.backgroundColor = dark ? "#101010" : "#f5f5f5";
}

export function startWindowFrame({ log, closeOnEscape = true }: WindowFrameOptions): WindowFrame {
  const started = performance.now();
  let ready = false;
  const watchdog = setTimeout(() => {
    if (ready) return;
    ready = true;
    const waited = Math.round(performance.now() - started);
    log(`boot-loader: dismissed by watchdog after ${waited}ms, content never reported ready`);
    dismissBootLoader();
  }, BOOT_LOADER_WATCHDOG_MS);

  const media = window.matchMedia?.("(prefers-color-scheme: dark)");
  const onScheme = (event: MediaQueryListEvent) => {
    if (readTheme() === "system") applyTheme(event.matches);
  };
  media?.addEventListener?.("change", onScheme);

  const onKey = (event: KeyboardEvent) => {
    // An open dialog takes its Escape first (it prevents the default).
    if (event.key !== "Escape" || event.defaultPrevented || !closeOnEscape || !isRuntime()) return;
    currentWindow()
      .close()
      .catch((error: unknown) => log(`window: close failed: ${error instanceof Error ? error.message : String(error)}`));
  };
  window.addEventListener("keydown", onKey);

  return {
    contentReady() {
      if (ready) return;
      ready = true;
      clearTimeout(watchdog);
      dismissBootLoader();
    },
    dispose() {
      clearTimeout(watchdog);
      media?.removeEventListener?.("change", onScheme);
      window.removeEventListener("keydown", onKey);
    },
  };
}
