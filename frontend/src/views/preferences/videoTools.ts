// The "Video conversion tools" row of the General pane, read from the media-export state
// (`get_media_export_state` and the `tessaran://media-export-state` event).

import { INSTALL_FAILURE_CODES } from "../../shell/mediaExport";
import { isObject } from "../../services/isObject";

export const MEDIA_EXPORT_STATE = "tessaran://media-export-state";

export type VideoToolsStatus = "absent" | "installing" | "ready" | "failed";

export interface VideoToolsRow {
  status: VideoToolsStatus;
  version: string;
  // Download fraction while installing; null before the download has begun.
  progress: number | null;
  code: string | null;
  // The system's own tools are in use: nothing of them is ours to remove.
  system: boolean;
}

// The version the native side names the system's tools by.
export const SYSTEM_TOOLS_VERSION = "system";

// The install failures the shell's dialog knows, and the cancel only this row reports.
export const COMPONENT_ERROR_CODES = [...INSTALL_FAILURE_CODES, "canceled"] as const;

const STATUSES: readonly string[] = ["absent", "installing", "ready", "failed"];

// The row, or null when the tools are not offered on this platform (or the state is unreadable).
export function videoToolsRow(state: unknown): VideoToolsRow | null {
  if (!isObject(state) || !isObject(state.component)) return null;
  const component = state.component;
  if (component.available !== true || typeof component.status !== "string" || !STATUSES.includes(component.status)) return null;
  const progress = typeof component.progress === "number" && component.progress > 0 && component.progress <= 1 ? component.progress : null;
  return {
    status: component.status as VideoToolsStatus,
    version: typeof component.version === "string" ? component.version : "",
    progress: component.status === "installing" ? progress : null,
    code: typeof component.code === "string" ? component.code : null,
    system: component.status === "ready" && component.version === SYSTEM_TOOLS_VERSION,
  };
}

// The catalog key of a refusal's text, or null when the native side's own text is shown.
export function refusalKey(text: string): string | null {
  if (text === "busy") return "videoTools.busy";
  if (text === "system_tools") return "videoTools.systemTools";
  if ((COMPONENT_ERROR_CODES as readonly string[]).includes(text)) return `videoTools.errors.${text}`;
  return null;
}
