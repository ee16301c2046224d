import type { MouseEvent } from "react";
import { currentWindow } from "../../framework/plugins";
import { errorText, invoke, isRuntime } from "../../framework/transport";

// The window has no system frame: a press on the bar (not on one of its controls) moves
// the window, a double press maximises or restores it.
export function dragWindow(event: MouseEvent, log: (line: string) => void): void {
  if (event.button !== 0 || !isRuntime()) return;
  if (event.target instanceof Element && event.target.closest("button, a, input, textarea, select, [role='tab'], [data-no-drag]")) return;
  event.preventDefault();
  const done = event.detail >= 2 ? invoke("toggle_window_maximize") : currentWindow().startDragging();
  done.catch((error: unknown) => log(`window: ${event.detail >= 2 ? "maximize" : "drag"} failed: ${errorText(error)}`));
}
