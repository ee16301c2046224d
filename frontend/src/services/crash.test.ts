import { afterEach, describe, expect, it, vi } from "vitest";
import { buildCrashEvent, fingerprintMessage, isBridgeGone, report, setAnalyticsHook, setCrashSink, type CrashEvent } from "./crash";
import { redactRequestUrl, redactText, redactValue } from "./redact";

afterEach(() => {
  setCrashSink(null);
  setAnalyticsHook(null);
  vi.restoreAllMocks();
});

describe("redaction", () => {
  it("keeps URL paths and positions in stack traces but drops query and fragment", () => {
    expect(redactText("at https://h.example/a.js?v=1#x:3:4", "strip")).toBe("at https://h.example/a.js:3:4");
    expect(redactText("f@tessaran-shell://localhost/a.js?t=s3cret", "strip")).toBe("f@tessaran-shell://localhost/a.js");
    expect(redactText("load tessaran-shell://localhost/?view=about failed")).toBe("load <url> failed");
    expect(redactRequestUrl("https://h.example/a?token=1")).toBe("https://h.example/a?[redacted]");
  });

  it("cuts long texts and bounds structured values", () => {
    expect(redactText("x".repeat(5000))).toHaveLength(1024);
    const value = redactValue({
      token: "t", nested: { a: { b: { c: { d: 1 } } } }, list: Array.from({ length: 30 }, (_, i) => i), note: "mail a@b.io",
    }) as Record<string, any>;
    expect(value.token).toBe("[redacted]");
    expect(value.nested.a.b.c).toBe("[truncated]");
    expect(value.list).toHaveLength(20);
    expect(value.note).toBe("mail <email>");
  });
});

describe("reports", () => {
  it("sends redacted events with operation tags and a message fingerprint", () => {
    const sent: CrashEvent[] = [];
    const analytics: unknown[] = [];
    setCrashSink({ send: (event) => sent.push(event) });
    setAnalyticsHook((event, properties) => analytics.push([event, properties]));
    report("tabs.restore", new Error("cookie QX_sid=secret rejected for tab-3-ab 0xdeadbeef01 after 12 tries"));
    expect(sent).toHaveLength(1);
    expect(sent[0]!.message).not.toContain("secret");
    expect(sent[0]!.message).toContain("[redacted]");
    expect(sent[0]!.tags).toMatchObject({ "shell.operation": "tabs.restore", "shell.view": "main" });
    expect(sent[0]!.fingerprint[0]).toBe("shell");
    expect(analytics).toEqual([["desktop_shell_error", { level: "error", error_code: "tabs.restore" }]]);
  });

  it("groups React errors by default and access refusals by command and window", () => {
    expect(buildCrashEvent("react.render", new Error("x 1"), "error", undefined, "main").fingerprint).toEqual(["shell", "react.render", "{{ default }}"]);
    const onWindow = buildCrashEvent("sync.add", "Command sync_add_link not allowed on window \"about\"", "error", undefined, "about");
    expect(onWindow.fingerprint).toEqual(["shell", "acl-denied", "sync_add_link", "about"]);
    expect(onWindow.tags["shell.acl.window"]).toBe("about");
    const byAcl = buildCrashEvent("x", "Command log_shell_debug not allowed by ACL", "warning", undefined, "feedback");
    expect(byAcl.tags).toMatchObject({ "shell.acl.command": "log_shell_debug", "shell.acl.window": "feedback" });
    expect(byAcl.level).toBe("warning");
  });

  it("skips crash reports when the bridge is gone", () => {
    const sent: CrashEvent[] = [];
    setCrashSink({ send: (event) => sent.push(event) });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const gone = "TypeError: undefined is not an object (evaluating 'window.webkit.messageHandlers.ipc.postMessage')";
    expect(isBridgeGone(gone)).toBe(true);
    expect(isBridgeGone("undefined is not a function")).toBe(false);
    report("tabs.sync", gone);
    expect(sent).toHaveLength(0);
    expect(warn.mock.calls[0]![0]).toBe("[shell] tabs.sync: the webview IPC bridge is gone, skipping Sentry:");
  });

  it("folds ids and numbers in fingerprints", () => {
    expect(fingerprintMessage("job 1f2e3d4c5b failed   after 30 s")).toBe("job <id> failed after N s");
    expect(fingerprintMessage("y".repeat(200))).toHaveLength(80);
  });
});
