import { afterEach, describe, expect, it } from "vitest";
import { createMockBridge, installMockBridge } from "./mock";
import { deepLinks, launchAtLogin, processControl, updater, windowByLabel, appInfo } from "./plugins";
import { emit, invoke, isRuntime, listen } from "./transport";

let uninstall: (() => void) | undefined;
afterEach(() => uninstall?.());

describe("bridge transport", () => {
  it("is absent outside the runtime and refuses calls", async () => {
    expect(isRuntime()).toBe(false);
    await expect(invoke("log_shell_debug", { message: "x" })).rejects.toThrow("desktop runtime is not available");
  });

  it("resolves values and turns string rejections into errors with that text", async () => {
    const bridge = createMockBridge({
      sync_get_activity: () => ({ a: 1 }),
      clear_app_data: () => { throw "Command clear_app_data not allowed by ACL"; },
    });
    uninstall = installMockBridge(bridge);
    expect(isRuntime()).toBe(true);
    await expect(invoke("sync_get_activity", { limit: 2 })).resolves.toEqual({ a: 1 });
    await expect(invoke("clear_app_data")).rejects.toThrow("Command clear_app_data not allowed by ACL");
    await expect(invoke("sync_get_state")).rejects.toThrow("Command sync_get_state not found");
    expect(bridge.calls.map((call) => call.cmd)).toEqual(["sync_get_activity", "clear_app_data", "sync_get_state"]);
    expect(bridge.calls[0]!.args).toEqual({ limit: 2 });
    expect(bridge.calls[1]!.args).toEqual({});
  });

  it("delivers events to listeners until they unlisten", async () => {
    const bridge = createMockBridge();
    uninstall = installMockBridge(bridge);
    const seen: unknown[] = [];
    const stop = await listen("tessaran://x", ({ payload }) => seen.push(payload));
    bridge.deliver("tessaran://x", { n: 1 });
    bridge.deliver("tessaran://other", { n: 2 });
    stop();
    stop();
    await Promise.resolve();
    bridge.deliver("tessaran://x", { n: 3 });
    expect(seen).toEqual([{ n: 1 }]);
    await emit("tessaran://y", { z: true });
    expect(bridge.emitted).toEqual([{ event: "tessaran://y", payload: { z: true } }]);
  });

  it("sends plugin commands under their framework keys", async () => {
    const bridge = createMockBridge();
    uninstall = installMockBridge(bridge);
    const cases: [() => Promise<unknown>, string, Record<string, unknown>][] = [
      [() => windowByLabel("about").close(), "plugin:window|close", { label: "about" }],
      [() => windowByLabel("main").minimize(), "plugin:window|minimize", { label: "main" }],
      [() => appInfo.version(), "plugin:app|version", {}],
      [() => updater.check(), "plugin:updater|check", {}],
      [() => processControl.restart(), "plugin:process|restart", {}],
      [() => deepLinks.current(), "plugin:deep-link|get_current", {}],
      [() => launchAtLogin.isEnabled(), "plugin:autostart|is_enabled", {}],
    ];
    for (const [call, cmd, args] of cases) {
      bridge.handle(cmd, () => null);
      await call();
      expect(bridge.calls.at(-1)).toEqual({ cmd, args });
    }
  });

  it("passes only well-formed deep-link payloads on", async () => {
    const bridge = createMockBridge();
    uninstall = installMockBridge(bridge);
    const seen: string[][] = [];
    await deepLinks.onOpenUrl((urls) => seen.push(urls));
    bridge.deliver("deep-link://new-url", ["tessaran://job-result?tabId=1"]);
    bridge.deliver("deep-link://new-url", [1]);
    bridge.deliver("deep-link://new-url", "tessaran://x");
    expect(seen).toEqual([["tessaran://job-result?tabId=1"]]);
  });
});
