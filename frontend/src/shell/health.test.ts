import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HealthChecker, type HealthHost } from "./health";
import { blankShape, isAlive, readBootTimeout, readModuleFailure, readProbeAnswer } from "./healthReports";

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

function makeHost(overrides: Partial<HealthHost> = {}) {
  const webviews = new Set(["home", "explore", "tab-a"]);
  const calls: string[] = [];
  const host: HealthHost = {
    clock: { now: () => Date.now(), setTimeout: (cb, ms) => setTimeout(cb, ms) as unknown as number, clearTimeout: (id) => clearTimeout(id) },
    runtime: () => true,
    hasWebview: (id) => webviews.has(id),
    webviewIds: () => [...webviews],
    stripIds: () => ["home", "explore", "projects", "library", "tools", "tab-a"],
    residentIds: () => new Set(["home", "explore", "projects", "library", "tools", "tab-a"]),
    activeTabId: () => "tab-a",
    recentTabIds: () => ["tab-a", "home"],
    isFixed: (id) => !id.startsWith("tab-"),
    routeKind: () => "default",
    preloadEnabled: () => true,
    contentObscured: () => false,
    createTab: (id) => calls.push(`create ${id}`),
    reloadTab: (id, o) => calls.push(`reload ${id}${o.fromOrigin ? " origin" : ""}`),
    recreateTab: (id, o) => calls.push(`recreate ${id}${o.quiet ? " quiet" : ""}`),
    probe: vi.fn(async (labels: string[]) => ({ probed: labels, unhealthy: [], failures: [] })),
    reportBlankTab: vi.fn(),
    reportModuleFailure: vi.fn(),
    showFailure: (id) => calls.push(`failure ${id}`),
    log: vi.fn(),
    capture: vi.fn(),
    ...overrides,
  };
  return { host, calls, webviews };
}

const alive = (nonce: number) => ({ nonce, ready: "complete", elements: 50, nodes: 400, fcp: 120 });
const dead = (nonce: number) => ({ nonce, ready: "complete", elements: 3, nodes: 4, mounted: true, appNodes: 0 });

const moduleFailure = (owner = "product") => ({
  ageMs: 1200, asset: "chunk-a.js", cause: "dynamic-import", engine: "webkit", entryAsset: "index-abc.js",
  kind: "dynamic-import-error", latestResourceAgeMs: null, modulePreloadCount: 3, modulePreloadGuard: "passed",
  navigation: "navigate", owner, parserModulePreloadTarget: null, ready: "complete", resourceCount: 10, schema: 1,
  scriptCount: 4, sourceAsset: null, styleCount: 2,
});

describe("sweeps", () => {
  it("focusing the window twice within 10 s probes once", async () => {
    const { host } = makeHost();
    const checker = new HealthChecker(host);
    const first = checker.sweep("window-focused");
    for (const id of ["home", "explore", "tab-a"]) checker.noteAnswer(id, alive(1));
    await expect(first).resolves.toBe("clean");
    await vi.advanceTimersByTimeAsync(9_999);
    await expect(checker.sweep("window-focused")).resolves.toBeNull();
    expect(host.probe).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    void checker.sweep("window-focused");
    expect(host.probe).toHaveBeenCalledTimes(2);
  });

  it("reloads a dead active tab, reloads a silent background tab through warm-up and climbs the ladder", async () => {
    const { host, calls } = makeHost();
    const checker = new HealthChecker(host);
    const sweep = checker.sweep("idle-check");
    checker.noteAnswer("tab-a", dead(1));
    checker.noteAnswer("home", alive(1));
    checker.noteAnswer("explore", alive(99)); // wrong nonce: no answer
    await vi.advanceTimersByTimeAsync(2_500);
    await expect(sweep).resolves.toBe("unhealthy");
    expect(calls).toContain("reload tab-a");
    // The silent background tab is marked stale and warm-up reloads it quietly.
    expect(calls).toContain("reload explore");
    expect(host.reportBlankTab).toHaveBeenCalledWith("mounted-without-view", expect.stringContaining('"probe_nonce":1'));
    expect(host.reportBlankTab).toHaveBeenCalledWith("no-answer", expect.stringContaining('"probe_outcome":"answer-timeout"'));
    expect(checker.ladderRung()).toBe(1);
  });

  it("a background tab that misses a wake probe is re-probed alone after 4 s", async () => {
    const { host, calls } = makeHost();
    const checker = new HealthChecker(host);
    const sweep = checker.sweep("system-resumed");
    checker.noteAnswer("tab-a", alive(1));
    checker.noteAnswer("home", alive(1));
    await vi.advanceTimersByTimeAsync(6_000);
    await sweep;
    expect(calls.filter((call) => !call.startsWith("create"))).toEqual([]);
    await vi.advanceTimersByTimeAsync(3_999);
    expect(host.probe).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.probe).toHaveBeenLastCalledWith(["explore"], 2);
  });

  it("a failed probe call counts as unhealthy for the ladder", async () => {
    const { host } = makeHost({ probe: async () => Promise.reject(new Error("bridge gone")) });
    const checker = new HealthChecker(host);
    await expect(checker.sweep("idle-check")).resolves.toBe("probe-error");
    expect(host.log).toHaveBeenCalledWith("health-check[idle-check]: probe failed (bridge gone)");
    expect(checker.ladderRung()).toBe(1);
  });
});

describe("recovery outcomes, stalls and given-up episodes", () => {
  const captured = (host: HealthHost, event: string) => (host.capture as ReturnType<typeof vi.fn>).mock.calls.filter(([name]) => name === event).map(([, properties]) => properties);

  it.each([
    ["product-ready", (checker: HealthChecker) => checker.noteLoadFinished("tab-a", true)],
    ["boot-timeout", (checker: HealthChecker) => checker.noteBootTimeout("tab-a", { ageMs: 100, appNodeCount: 0, mounted: false, ready: "complete", routeMatched: false, schema: 1, stage: "entry-pending" })],
    ["failed-again", (checker: HealthChecker) => checker.noteModuleFailure("tab-a", moduleFailure())],
  ])("a module recovery ending as %s is told once with its latency", async (outcome, end) => {
    const { host } = makeHost();
    const checker = new HealthChecker(host);
    checker.noteModuleFailure("tab-a", moduleFailure());
    await vi.advanceTimersByTimeAsync(2_000);
    end(checker);
    checker.noteLoadFinished("tab-a", true);
    // A failure again begins a recovery of its own, which the last load then settles.
    expect(captured(host, "desktop_product_module_recovery_outcome")[0]).toEqual({ outcome, recovery: "product-reload", latency_ms: 2_000 });
    expect(captured(host, "desktop_product_module_recovery_outcome")).toHaveLength(outcome === "failed-again" ? 2 : 1);
  });

  it("a rendered page whose load event never came is told once", async () => {
    const { host } = makeHost();
    const checker = new HealthChecker(host);
    const stalled = (nonce: number) => ({ ...alive(nonce), appRendered: true, loaded: false, age: 20_000, diagnostics: { schema: 2, resources: { pendingStylesheetCount: 0, unfinishedScriptCount: 3 } } });
    for (const nonce of [1, 2]) {
      const sweep = checker.sweep("idle-check");
      for (const id of ["home", "explore"]) checker.noteAnswer(id, alive(nonce));
      checker.noteAnswer("tab-a", stalled(nonce));
      await sweep;
      await vi.advanceTimersByTimeAsync(10_000);
    }
    expect(captured(host, "desktop_tab_load_event_stalled")).toEqual([{ route_kind: "default", pending_stylesheets: 0, unfinished_scripts: 3 }]);
  });

  it("an episode whose condemned tabs were all given up on ends its verification", async () => {
    const { host } = makeHost();
    const checker = new HealthChecker(host);
    const sweep = checker.sweep("idle-check");
    checker.noteAnswer("tab-a", dead(1));
    checker.noteAnswer("home", alive(1));
    checker.noteAnswer("explore", alive(1));
    await expect(sweep).resolves.toBe("unhealthy");
    expect(checker.ladderRung()).toBe(1);
    checker.abandon("tab-a", "process budget spent");
    expect(host.log).toHaveBeenCalledWith("health-check: ending verification, every condemned tab was abandoned");
    expect(captured(host, "desktop_tab_recovery_abandoned")).toEqual([{ reason: "process budget spent", route_kind: "default" }]);
    expect(captured(host, "desktop_tab_health_episode").at(-1)).toMatchObject({ outcome: "abandoned" });
    expect(checker.ladderRung()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.probe).toHaveBeenCalledTimes(1);
  });
});

describe("module failures", () => {
  it.each([
    [1, ["reload-after-fallback"]],
    [3, ["recreate tab-a"]],
    [4, ["recreate tab-a", "post-replacement reload"]],
    [5, ["recreate tab-a", "failure tab-a"]],
  ])("%i failures within 30 s", async (count, expected) => {
    const { host, calls } = makeHost();
    const checker = new HealthChecker(host);
    for (let i = 0; i < count; i += 1) {
      checker.noteModuleFailure("tab-a", moduleFailure());
      await vi.advanceTimersByTimeAsync(1_000);
    }
    await vi.advanceTimersByTimeAsync(5_000);
    const summary = calls.filter((call) => !call.startsWith("reload") || count < 3);
    if (expected[0] === "reload-after-fallback") expect(calls).toEqual(["reload tab-a"]);
    else if (expected[1] === "post-replacement reload") expect(calls).toEqual(["recreate tab-a", "reload tab-a origin"]);
    else expect(summary).toEqual(expected);
    expect(host.reportModuleFailure).toHaveBeenCalledTimes(Math.min(count, 3));
  });

  it("a shell-owned failure reloads at once from origin on WebKit; a malformed report is ignored", () => {
    const { host, calls } = makeHost();
    const checker = new HealthChecker(host);
    checker.noteModuleFailure("tab-a", { ...moduleFailure("shell"), extra: 1 });
    expect(calls).toEqual([]);
    checker.noteModuleFailure("tab-a", moduleFailure("shell"));
    expect(calls).toEqual(["reload tab-a origin"]);
  });
});

describe("warm-up", () => {
  it("creates background tabs within four load slots, none with preload off", () => {
    const { host, calls } = makeHost({ hasWebview: (id) => id === "tab-a" });
    new HealthChecker(host).drainWarmup();
    expect(calls).toEqual(["create home", "create explore", "create projects", "create library"]);
    const off = makeHost({ preloadEnabled: () => false, hasWebview: () => false });
    new HealthChecker(off.host).drainWarmup();
    expect(off.calls).toEqual([]);
  });
});

describe("report readers", () => {
  it.each([
    [{ nonce: 1, ready: "loading", elements: 0 }, true, "blocking-resource-stalled"],
    [{ nonce: 1, ready: "complete", elements: 10, mounted: true, appNodes: 0 }, false, "mounted-without-view"],
    [{ nonce: 1, ready: "interactive", elements: 10, loaded: false, age: 25_000, appRendered: false }, false, "interactive-load-stalled"],
    [{ nonce: 1, ready: "complete", elements: 10, loaded: false, age: 25_000, fcp: 300 }, true, "load-event-stalled"],
    [{ nonce: 1, ready: "complete", elements: 0 }, false, "unclassified"],
    [{ nonce: 1, ready: "complete", elements: 5, nodes: 10, mounted: false }, false, "boot-failed-before-mount"],
    [{ nonce: 1, ready: "complete", elements: 0, nodes: 25 }, true, "unclassified"],
  ])("answer %j alive=%s shape=%s", (payload, expectedAlive, shape) => {
    const answer = readProbeAnswer(payload)!;
    expect(isAlive(answer)).toBe(expectedAlive);
    expect(blankShape(answer)).toBe(shape);
  });

  it("drops answers without the required fields and mistyped optional fields", () => {
    expect(readProbeAnswer({ nonce: 1, ready: "complete" })).toBeNull();
    expect(readProbeAnswer({ nonce: "1", ready: "complete", elements: 1 })).toBeNull();
    expect(readProbeAnswer({ nonce: 1, ready: "complete", elements: 1, nodes: "9", visibility: "x".repeat(17) })).toEqual({ nonce: 1, ready: "complete", elements: 1 });
  });

  it.each([
    [{ ageMs: 100, appNodeCount: 0, mounted: false, ready: "complete", routeMatched: false, schema: 1, stage: "vue-pending" }, true],
    [{ ageMs: 100, appNodeCount: 0, mounted: false, ready: "complete", routeMatched: false, schema: 1, stage: "vue-pending", more: 1 }, false],
    [{ ageMs: 60_001, appNodeCount: 0, mounted: false, ready: "complete", routeMatched: false, schema: 1, stage: "vue-pending" }, false],
    [{ ageMs: 100, appNodeCount: 0, mounted: false, ready: "complete", routeMatched: false, schema: 2, stage: "vue-pending" }, false],
  ])("boot timeout %j accepted=%s", (payload, ok) => expect(readBootTimeout(payload) !== null).toBe(ok));

  it.each([
    [{}, true],
    [{ asset: "../evil.js" }, false],
    [{ asset: "chunk.css" }, true],
    [{ scriptCount: 10_001 }, false],
    [{ owner: "other" }, false],
    [{ latestResourceAgeMs: 5 }, true],
  ])("module failure with %j accepted=%s", (change, ok) => expect(readModuleFailure({ ...moduleFailure(), ...change }) !== null).toBe(ok));
});
