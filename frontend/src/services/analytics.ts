// Analytics of the shell's pages: registered properties, per-run caps, the audit mirror
// and the marketing mirror. Delivery to the analytics service goes through the
// installed client; without one (no project key configured) only the mirrors run.

import { invoke, isRuntime } from "../framework/transport";
import type { View } from "../views";
import { BRAZE_MIRRORED, PER_RUN_LIMITS } from "./analyticsEvents";
import { auditLine, type Properties } from "./audit";

export const APP_VERSION = "1.5.0";

export interface AnalyticsClient {
  register(properties: Properties): void;
  capture(event: string, properties: Properties): void;
  reset(): void;
  identify(distinctId: string): void;
  isFeatureEnabled(flag: string): boolean | undefined;
  onFeatureFlags(listener: () => void): () => void;
}

export function desktopPlatform(nav: Pick<Navigator, "userAgent" | "platform">): string {
  const text = `${nav.platform} ${nav.userAgent}`;
  if (/Mac/i.test(text)) return "macos";
  if (/Win/i.test(text)) return "windows";
  if (/Linux|X11/i.test(text)) return "linux";
  return "unknown";
}

export function desktopUserAgent(userAgent: string, version = APP_VERSION): string {
  const base = userAgent
    .split(/\s+/)
    .filter((word) => !/^TessaranDesktop(Shell)?(\/\S*)?$/.test(word))
    .join(" ");
  return `${base} TessaranDesktop/${version} TessaranDesktopShell`.trim();
}

export function registeredProperties(nav: Pick<Navigator, "userAgent" | "platform">): Properties {
  return {
    surface: "desktop_shell",
    app_version: APP_VERSION,
    build_channel: APP_VERSION.includes("-") ? "prerelease" : "stable",
    desktop_platform: desktopPlatform(nav),
    desktop_user_agent: desktopUserAgent(nav.userAgent),
  };
}

export function doNotTrack(nav: Navigator): boolean {
  const value = nav.doNotTrack ?? (window as unknown as { doNotTrack?: string }).doNotTrack;
  return value === "1" || value === "yes";
}

export interface Analytics {
  capture(event: string, properties?: Properties): void;
  reset(): void;
  identify(distinctId: string): void;
  isFeatureEnabled(flag: string): boolean | undefined;
  onFeatureFlags(listener: () => void): () => void;
}

export function createAnalytics(view: View, client: AnalyticsClient | null): Analytics {
  const counts = new Map<string, number>();
  const tracking = !doNotTrack(navigator);
  const register = () => client?.register(registeredProperties(navigator));
  register();

  const capture = (event: string, properties: Properties = {}) => {
    const limit = PER_RUN_LIMITS[event];
    if (limit !== undefined) {
      const seen = counts.get(event) ?? 0;
      if (seen >= limit) return;
      counts.set(event, seen + 1);
    }
    const withView = { ...properties, shell_view: view };
    if (tracking) client?.capture(event, withView);
    if (!isRuntime()) return;
    if (!event.startsWith("$") && client?.isFeatureEnabled("desktop-audit-mirror-enabled") !== false) {
      invoke("collect_audit_event", { line: auditLine(event, withView) }).catch(() => undefined);
    }
    if (BRAZE_MIRRORED.has(event)) {
      const isObject = typeof properties === "object" && properties !== null && !Array.isArray(properties);
      invoke("forward_shell_event_to_braze", { name: event, properties: isObject ? properties : null }).catch(() => undefined);
    }
  };

  return {
    capture,
    reset: () => {
      client?.reset();
      register();
    },
    identify: (distinctId) => client?.identify(distinctId),
    isFeatureEnabled: (flag) => client?.isFeatureEnabled(flag),
    onFeatureFlags: (listener) => client?.onFeatureFlags(listener) ?? (() => undefined),
  };
}
