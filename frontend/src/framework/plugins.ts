// Page-side calls of the framework's plugins: windows, webviews, app info, updater,
// process, deep links and launch at login. Each is one command key
// "plugin:<plugin>|<command>"; whether a window may call it is decided natively by the
// access-control lists, and a refusal arrives as the rejection text. Only commands
// that the shipped lists grant to some shell window are offered here.

import { invokePlugin, listen, type UnlistenFn } from "./transport";
import { currentView, windowLabelForView } from "../views";

// Windows

export interface WindowHandle {
  label: string;
  close(): Promise<void>;
  hide(): Promise<void>;
  show(): Promise<void>;
  setFocus(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  startDragging(): Promise<void>;
}

export function windowByLabel(label: string): WindowHandle {
  const call = <T>(command: string, extra: Record<string, unknown> = {}) =>
    invokePlugin<T>(`plugin:window|${command}`, { label, ...extra });
  return {
    label,
    close: () => call("close"),
    hide: () => call("hide"),
    show: () => call("show"),
    setFocus: () => call("set_focus"),
    minimize: () => call("minimize"),
    toggleMaximize: () => call("toggle_maximize"),
    isVisible: () => call<boolean>("is_visible"),
    isFocused: () => call<boolean>("is_focused"),
    isMaximized: () => call<boolean>("is_maximized"),
    startDragging: () => call("start_dragging"),
  };
}

// The window this page lives in: its label follows from the view the shell opened.
export function currentWindow(): WindowHandle {
  return windowByLabel(windowLabelForView(currentView()));
}

// Webviews

export interface WebviewHandle {
  label: string;
  close(): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
  setFocus(): Promise<void>;
}

export function webviewByLabel(label: string): WebviewHandle {
  const call = (command: string, extra: Record<string, unknown> = {}) =>
    invokePlugin<void>(`plugin:webview|${command}`, { label, ...extra });
  return {
    label,
    close: () => call("webview_close"),
    show: () => call("webview_show"),
    hide: () => call("webview_hide"),
    setFocus: () => call("set_webview_focus"),
  };
}

export async function allWebviewLabels(): Promise<string[]> {
  return invokePlugin<string[]>("plugin:webview|get_all_webviews");
}

// App info

export const appInfo = {
  name: () => invokePlugin<string>("plugin:app|name"),
  version: () => invokePlugin<string>("plugin:app|version"),
  identifier: () => invokePlugin<string>("plugin:app|identifier"),
  frameworkVersion: () => invokePlugin<string>("plugin:app|framework_version"),
};

// Updater

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export interface UpdateCheck extends UpdateInfo {
  rawJson?: unknown;
}

export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// Download progress reaches only the page that asked: it names its own channel, and the
// plugin emits "updater://download/<channel>" to that page.
export const UPDATER_DOWNLOAD_EVENT = "updater://download/";
let nextChannel = 1;

export const updater = {
  // Nothing when the running version is the newest.
  check: () => invokePlugin<UpdateCheck | null>("plugin:updater|check"),
  downloadAndInstall: async (onEvent: (event: UpdateDownloadEvent) => void): Promise<void> => {
    const channel = `${Date.now().toString(36)}-${nextChannel++}`;
    const unlisten = await listen<UpdateDownloadEvent>(`${UPDATER_DOWNLOAD_EVENT}${channel}`, ({ payload }) => onEvent(payload));
    try {
      await invokePlugin<void>("plugin:updater|download_and_install", { onEvent: channel });
    } finally {
      unlisten();
    }
  },
};

// Process

export const processControl = {
  restart: () => invokePlugin<void>("plugin:process|restart"),
};

// Deep links

export const deepLinks = {
  current: () => invokePlugin<string[] | null>("plugin:deep-link|get_current"),
  // Later deep links arrive as the framework event with an array of URLs.
  onOpenUrl: (callback: (urls: string[]) => void): Promise<UnlistenFn> =>
    listen<unknown>("deep-link://new-url", ({ payload }) => {
      if (Array.isArray(payload) && payload.every((url) => typeof url === "string")) callback(payload);
    }),
};

// Launch at login

export const launchAtLogin = {
  enable: () => invokePlugin<void>("plugin:autostart|enable"),
  disable: () => invokePlugin<void>("plugin:autostart|disable"),
  isEnabled: () => invokePlugin<boolean>("plugin:autostart|is_enabled"),
};
