import { afterEach, describe, expect, it } from "vitest";
import { createMockBridge, installMockBridge } from "../framework/mock";
import { createAnalytics, desktopPlatform, desktopUserAgent, type AnalyticsClient } from "./analytics";
import { ANALYTICS_EVENTS } from "./analyticsEvents";
import { auditEventType, auditLine } from "./audit";
import { createLogger, formatLogLine } from "./log";

let uninstall: (() => void) | undefined;
afterEach(() => uninstall?.());

function recordingClient(flags: Record<string, boolean> = {}) {
  const captured: [string, Record<string, unknown>][] = [];
  const registered: Record<string, unknown>[] = [];
  const client: AnalyticsClient = {
    register: (properties) => registered.push(properties),
    capture: (event, properties) => captured.push([event, properties]),
    reset: () => undefined,
    identify: () => undefined,
    isFeatureEnabled: (flag) => flags[flag],
    onFeatureFlags: () => () => undefined,
  };
  return { client, captured, registered };
}

describe("audit lines", () => {
  it.each([
    ["desktop_tab_action", "ph.desktop_tab_action"],
    ["$pageview", "ph.pageview"],
    ["Sync: Folder Opened!", "ph.sync_folder_opened"],
    ["--..", "ph.event"],
  ])("names %s as %s", (name, type) => expect(auditEventType(name)).toBe(type));

  it("fills the record with verb, status, resource and data", () => {
    const line = auditLine("desktop_download", { category: "media", success: false, note: "a\uD800b" }, {
      eventId: "00000000-0000-4000-8000-000000000000",
      occurredAt: new Date("2026-01-02T03:04:05Z"),
    });
    expect(line.endsWith("}\n")).toBe(true);
    const record = JSON.parse(line);
    expect(record).toMatchObject({
      event_id: "00000000-0000-4000-8000-000000000000", event_type: "ph.desktop_download", schema_version: "0.1.0",
      occurred_at: "2026-01-02T03:04:05.000Z", ingested_at: null, environment: "prod",
      actor: { type: "anonymous", user_id: null }, request: { platform: "app_desktop", device_type: null },
      action: { resource_type: "media", verb: "downloaded", status: "failure" },
    });
    expect(JSON.parse(record.action.data).note).toBe("a\uFFFDb");
    const verbs = [["desktop_auth_flow", { action: "sign-in" }, "login"], ["x", { action: "logout" }, "logout"],
      ["x", { action: "share_link" }, "shared"], ["desktop_video_export", {}, "downloaded"], ["desktop_tab_action", {}, "executed"]] as const;
    for (const [name, properties, verb] of verbs) expect(JSON.parse(auditLine(name, properties)).action.verb).toBe(verb);
  });
});

describe("analytics", () => {
  it("knows the 56 event names", () => expect(new Set(ANALYTICS_EVENTS).size).toBe(56));

  it("registers the shell properties and marks the desktop user agent", () => {
    expect(desktopUserAgent("Mozilla/5.0 (X11) TessaranDesktop/1.4.0 AppleWebKit TessaranDesktopShell"))
      .toBe("Mozilla/5.0 (X11) AppleWebKit TessaranDesktop/1.5.0 TessaranDesktopShell");
    expect(desktopPlatform({ platform: "Linux x86_64", userAgent: "" })).toBe("linux");
    const { client, registered } = recordingClient();
    createAnalytics("about", client);
    expect(registered[0]).toMatchObject({ surface: "desktop_shell", app_version: "1.5.0", build_channel: "stable" });
  });

  it("caps errors per run, tags the view and mirrors inside the runtime", async () => {
    const bridge = createMockBridge({ collect_audit_event: () => null, forward_shell_event_to_braze: () => null });
    uninstall = installMockBridge(bridge);
    const { client, captured } = recordingClient();
    const analytics = createAnalytics("preferences", client);
    for (let i = 0; i < 25; i++) analytics.capture("desktop_shell_error", { level: "error", error_code: "x" });
    analytics.capture("desktop_sync_action", { action: "pause" });
    analytics.capture("$identify");
    expect(captured.filter(([event]) => event === "desktop_shell_error")).toHaveLength(20);
    expect(captured.at(-2)![1]).toEqual({ action: "pause", shell_view: "preferences" });
    const commands = bridge.calls.map((call) => call.cmd);
    expect(commands.filter((cmd) => cmd === "collect_audit_event")).toHaveLength(21);
    expect(bridge.calls.find((call) => call.cmd === "forward_shell_event_to_braze")!.args).toEqual({ name: "desktop_sync_action", properties: { action: "pause" } });
  });

  it("leaves the audit mirror off when its flag is off", () => {
    const bridge = createMockBridge({ collect_audit_event: () => null });
    uninstall = installMockBridge(bridge);
    createAnalytics("main", recordingClient({ "desktop-audit-mirror-enabled": false }).client).capture("desktop_app_ready");
    expect(bridge.calls).toHaveLength(0);
  });
});

describe("page log", () => {
  it("prefixes and cuts secondary-window lines", () => {
    expect(formatLogLine("main", "startup: x")).toBe("startup: x");
    expect(formatLogLine("about", "y".repeat(600))).toBe(`about-window: ${"y".repeat(512)}`);
  });

  it("logs command calls with their outcome", async () => {
    const bridge = createMockBridge({ log_shell_debug: () => null, sync_get_state: () => 1, sync_get_activity: () => { throw "nope"; } });
    uninstall = installMockBridge(bridge);
    const { loggedInvoke } = createLogger("feedback");
    await loggedInvoke("sync_get_state");
    await expect(loggedInvoke("sync_get_activity", { limit: 5 })).rejects.toThrow("nope");
    await Promise.resolve();
    const lines = bridge.calls.filter((call) => call.cmd === "log_shell_debug").map((call) => call.args.message);
    expect(lines).toEqual([
      "feedback-window: invoke sync_get_state: started", "feedback-window: invoke sync_get_state: ok",
      "feedback-window: invoke sync_get_activity: started", "feedback-window: invoke sync_get_activity: failed: nope",
    ]);
  });
});
