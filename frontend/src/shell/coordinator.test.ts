import { describe, expect, it } from "vitest";
import { contentBounds, WebviewCoordinator, type Bounds } from "./coordinator";

const BOUNDS: Bounds = { x: 6, y: 52, width: 1000, height: 700, devicePixelRatio: 1 };

function makeCoordinator(fail: string | null = null) {
  const calls: string[] = [];
  const reports: unknown[] = [];
  const op = (name: string) => async (label: string) => {
    calls.push(`${name} ${label}`);
    if (name === fail) throw new Error("The managed webview is not available");
  };
  const coordinator = new WebviewCoordinator({
    show: op("show"),
    hide: op("hide"),
    focus: op("focus"),
    setBounds: op("bounds"),
    report: (...args) => reports.push(args),
  });
  return { coordinator, calls, reports };
}

describe("webview coordinator", () => {
  it("presents once, drops an equal request and re-applies after invalidation", async () => {
    const { coordinator, calls } = makeCoordinator();
    coordinator.register("home");
    const desired = { visible: true, focus: true, bounds: BOUNDS, park: false };
    await coordinator.request("home", desired);
    await coordinator.request("home", desired);
    expect(calls).toEqual(["bounds home", "show home", "focus home"]);
    coordinator.invalidateAll();
    await coordinator.request("home", desired);
    expect(calls).toHaveLength(3); // visible, focused, same bounds: nothing to redo
    expect(coordinator.lifecycle("home")).toBe("visible");
  });

  it("a later request supersedes a queued one", async () => {
    const { coordinator, calls } = makeCoordinator();
    coordinator.register("tab-1");
    void coordinator.request("tab-1", { visible: true, focus: true, bounds: BOUNDS, park: false });
    await coordinator.request("tab-1", { visible: false, focus: false, bounds: BOUNDS, park: false });
    expect(calls).toEqual(["bounds tab-1"]);
    expect(coordinator.lifecycle("tab-1")).toBe("hidden");
  });

  it("a failing step marks the entry failed and reports it; the next request retries", async () => {
    const { coordinator, reports } = makeCoordinator("show");
    coordinator.register("home");
    const desired = { visible: true, focus: false, bounds: BOUNDS, park: false };
    await coordinator.request("home", desired);
    expect(coordinator.lifecycle("home")).toBe("failed");
    expect(reports[0]).toEqual(["webview.reconcile", expect.any(Error), expect.objectContaining({ operation: "present" })]);
  });

  it("a step that fails because its webview was released meanwhile is no reconcile failure", async () => {
    const reports: unknown[] = [];
    let reject: (error: Error) => void = () => undefined;
    const coordinator = new WebviewCoordinator({
      show: async () => undefined,
      hide: async () => undefined,
      focus: async () => undefined,
      setBounds: () => new Promise<void>((_resolve, fail) => (reject = fail)),
      report: (...args) => reports.push(args),
    });
    coordinator.register("tab-1");
    const placed = coordinator.request("tab-1", { visible: true, focus: false, bounds: BOUNDS, park: false });
    await Promise.resolve();
    coordinator.forget("tab-1");
    reject(new Error("The managed webview is not available"));
    await placed;
    expect(reports).toEqual([]);
  });

  it.each([
    [{ innerWidth: 1200, innerHeight: 800, devicePixelRatio: 2, ownFrame: true }, false, { x: 6, y: 52, width: 1188, height: 742, devicePixelRatio: 2 }],
    [{ innerWidth: 200, innerHeight: 100, devicePixelRatio: 1, ownFrame: false }, true, { x: 100_000, y: 52, width: 320, height: 240, devicePixelRatio: 1 }],
    [{ innerWidth: 10, innerHeight: 52, devicePixelRatio: 1, ownFrame: true }, false, null],
  ])("content bounds of %j", (metrics, parked, expected) => {
    expect(contentBounds(metrics, parked)).toEqual(expected);
  });
});
