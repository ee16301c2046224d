// What the About and Feedback windows know about the running program, and the
// diagnostics text built from it (copied from About, sent with feedback).

import { useEffect, useState } from "react";
import { appInfo } from "../framework/plugins";
import { invoke, isRuntime } from "../framework/transport";

export const FRAMEWORK_NAME = "Tessaran Framework";
export const UNKNOWN_VERSION = "Loading…";

export interface RuntimeInfo {
  appName: string;
  appVersion: string | null;
  frameworkVersion: string | null;
  webview: string;
  platform: string;
  // Every version call has answered or failed.
  settled: boolean;
}

function token(userAgent: string, pattern: RegExp): string | null {
  return pattern.exec(userAgent)?.[1] ?? null;
}

export function webviewLabel(userAgent: string, navPlatform = ""): string {
  const edge = token(userAgent, /Edg\/([\d.]+)/);
  if (edge) return `WebView2 / Edge ${edge}`;
  const webkit = token(userAgent, /AppleWebKit\/([\d.]+)/);
  if (webkit) {
    if (/Macintosh|Mac OS X/.test(userAgent) || /^Mac/.test(navPlatform)) return `WKWebView / WebKit ${webkit}`;
    if (/Linux|X11/.test(userAgent) || /Linux/.test(navPlatform)) return `WebKitGTK / WebKit ${webkit}`;
    return `WebKit ${webkit}`;
  }
  const gecko = token(userAgent, /rv:([\d.]+)\) Gecko\//) ?? token(userAgent, /Firefox\/([\d.]+)/);
  if (gecko) return `Gecko ${gecko}`;
  return "Unknown WebView";
}

// The web engine's and toolkit's own versions, as the program reports them: a bug report
// needs these, and the user agent's WebKit number is frozen (605.1.15).
export function engineLabel(webEngine: string | undefined, toolkit: string | undefined): string | null {
  const parts = [webEngine, toolkit].filter((part): part is string => typeof part === "string" && part !== "");
  return parts.length > 0 ? parts.join(" · ") : null;
}

// The user agent's platform, with the display backend the program really runs on where it
// is known: WebKitGTK says "X11" under Wayland too.
export function platformLabel(userAgent: string, navPlatform: string, displayBackend: string | null = null): string {
  const inner = /\(([^)]+)\)/.exec(userAgent)?.[1]?.trim();
  if (inner) return displayBackend ? inner.replace(/^X11\b/, displayBackend) : inner;
  return navPlatform.trim() || "Unknown platform";
}

export function diagnosticsText(info: RuntimeInfo, devicePixelRatio: number, userAgent: string): string {
  return [
    `${info.appName} ${info.appVersion ?? UNKNOWN_VERSION}`,
    `${FRAMEWORK_NAME} ${info.frameworkVersion ?? UNKNOWN_VERSION}`,
    `WebView ${info.webview}`,
    `Platform ${info.platform}`,
    `DPR ${devicePixelRatio}`,
    "Build Production",
    `User-Agent ${userAgent}`,
  ].join("\n");
}

export function currentDiagnostics(info: RuntimeInfo): string {
  return diagnosticsText(info, window.devicePixelRatio || 1, navigator.userAgent);
}

export function initialRuntimeInfo(): RuntimeInfo {
  return {
    appName: "Tessaran",
    appVersion: null,
    frameworkVersion: null,
    webview: webviewLabel(navigator.userAgent, navigator.platform),
    platform: platformLabel(navigator.userAgent, navigator.platform),
    settled: false,
  };
}

// Failed version calls leave their text unknown; the info is settled either way.
export function useRuntimeInfo(): RuntimeInfo {
  const [info, setInfo] = useState(initialRuntimeInfo);
  useEffect(() => {
    let live = true;
    const ask = <T,>(call: () => Promise<T>) => (isRuntime() ? call().catch(() => null) : Promise.resolve(null));
    const session = () => invoke("get_desktop_session");
    void Promise.all([ask(appInfo.name), ask(appInfo.version), ask(appInfo.frameworkVersion), ask(session)]).then(([name, version, framework, desktop]) => {
      if (!live) return;
      const display = desktop?.displayBackend;
      setInfo((prev) => ({
        ...prev,
        platform: typeof display === "string" && display ? platformLabel(navigator.userAgent, navigator.platform, display) : prev.platform,
        webview: engineLabel(desktop?.webEngine, desktop?.toolkit) ?? prev.webview,
        appName: typeof name === "string" && name ? name : prev.appName,
        appVersion: typeof version === "string" ? version : null,
        frameworkVersion: typeof framework === "string" ? framework : null,
        settled: true,
      }));
    });
    return () => {
      live = false;
    };
  }, []);
  return info;
}

// The clipboard interface, else a hidden read-only text area and the copy command.
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // fall through to the text area
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.setAttribute("aria-hidden", "true");
  area.className = "fixed -left-[9999px] top-0 opacity-0";
  document.body.appendChild(area);
  area.select();
  let copied: boolean;
  try {
    copied = typeof document.execCommand === "function" && document.execCommand("copy");
  } finally {
    area.remove();
  }
  if (!copied) throw new Error("Clipboard access is unavailable");
}
