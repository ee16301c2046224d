import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockBridge, installMockBridge, type MockBridge } from "../framework/mock";
import { ShellController } from "./controller";

const ORIGIN = "https://www.tessaran.com";
let bridge: MockBridge;
let uninstall: () => void;
// The native side's webviews by label, as it holds them.
let native: Set<string>;
const labelOf = (args: Record<string, unknown>) => (args.options as { label: string } | undefined)?.label ?? (args.label as string);

function makeBridge() {
  native = new Set(["main"]);
  const mock = createMockBridge({
    create_tab_webview: (args) => {
      if (native.has(labelOf(args))) throw "A webview with this tab identifier already exists";
      native.add(labelOf(args));
      return null;
    },
    "plugin:webview|get_all_webviews": () => [...native],
    take_pending_job_result_opens: () => [],
    set_managed_webview_bounds: () => null,
    "plugin:webview|webview_show": () => null,
    "plugin:webview|webview_hide": () => null,
    "plugin:webview|set_webview_focus": () => null,
    "plugin:webview|webview_close": (args) => void native.delete(labelOf(args)),
    open_external_url: () => null,
    dismiss_tessaran_overlay: () => null,
    navigate_tab_webview: () => null,
    reload_tab_webview: () => null,
    tab_webview_can_go_back: () => false,
    log_shell_debug: () => null,
  });
  return mock;
}

beforeEach(() => {
  localStorage.clear();
  bridge = makeBridge();
  uninstall = installMockBridge(bridge);
});
afterEach(() => uninstall());

async function started(options: { sessionUnconfirmed?: boolean; home?: string } = {}) {
  const deps = {
    log: vi.fn(),
    report: vi.fn(),
    capture: vi.fn(),
    metrics: () => ({ innerWidth: 1200, innerHeight: 800, devicePixelRatio: 1, ownFrame: true }),
    sessionUnconfirmed: options.sessionUnconfirmed,
  };
  const controller = new ShellController(deps, options.home);
  await controller.start();
  return { controller, deps };
}

const calls = (cmd: string) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args);

describe("a tab whose page cannot be loaded", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("shows its error state with the reason after the load limit, not an endless loader, and retries", async () => {
    const { controller, deps } = await started();
    controller.subscribe(() => undefined);
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false });
    await vi.advanceTimersByTimeAsync(300);
    const reason = "Error resolving “www.tessaran.com”: Name or service not known";
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false, error: reason });
    // The load fallback reveals no page that never came.
    await vi.advanceTimersByTimeAsync(6_000);
    expect(controller.getView().loaded.has("home")).toBe(false);
    expect(controller.getView().failed.has("home")).toBe(false);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(controller.getView().failed.has("home")).toBe(true);
    expect(controller.getView().loadErrors.get("home")).toBe(reason);
    expect(controller.getView().stuckTabId).toBeNull();
    expect(deps.log).not.toHaveBeenCalledWith(expect.stringMatching(/^load-stuck\[home\]/));

    controller.health.retryFailed("home");
    await vi.advanceTimersByTimeAsync(0);
    expect(calls("reload_tab_webview")).toEqual([{ label: "home", fromOrigin: true }]);
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false });
    expect(controller.getView().failed.has("home")).toBe(false);
    expect(controller.getView().loadErrors.has("home")).toBe(false);
    controller.dispose();
  });

  // A sign-out ends the strip while its timers may still be pending: they place nothing,
  // not even through the bridge of the strip that follows.
  it("a strip that ended places no webview when its load fallback fires later", async () => {
    const { controller } = await started();
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false });
    const placed = calls("set_managed_webview_bounds").length;
    controller.dispose();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls("set_managed_webview_bounds")).toHaveLength(placed);
  });

  it("a failure after the 5 s reveal shows at the limit, one after the limit at once, a background tab's on activation", async () => {
    const { controller } = await started();
    controller.subscribe(() => undefined);
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false });
    await vi.advanceTimersByTimeAsync(7_000);
    expect(controller.getView().loaded.has("home")).toBe(true);
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false, error: "Connection refused" });
    expect(controller.getView().loaded.has("home")).toBe(false);
    await vi.advanceTimersByTimeAsync(2_999);
    expect(controller.getView().failed.has("home")).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(controller.getView().failed.has("home")).toBe(true);

    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false });
    expect(controller.getView().failed.has("home")).toBe(false);
    await vi.advanceTimersByTimeAsync(12_000);
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: false, painted: false, error: "Connection refused" });
    expect(controller.getView().failed.has("home")).toBe(true);

    bridge.deliver("tessaran://tab-load", { tabId: "explore", url: `${ORIGIN}/app/explore`, loaded: false, painted: false });
    bridge.deliver("tessaran://tab-load", { tabId: "explore", url: `${ORIGIN}/app/explore`, loaded: false, painted: false, error: "Unacceptable TLS certificate" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(controller.getView().failed.has("explore")).toBe(false);
    controller.activateTab("explore");
    expect(controller.getView().failed.has("explore")).toBe(true);
    expect(controller.getView().loadErrors.get("explore")).toBe("Unacceptable TLS certificate");
    controller.dispose();
  });
});

describe("shell controller", () => {
  it("logs the restore lines and creates the active tab with focus at the content bounds", async () => {
    const { deps } = await started();
    expect(deps.log).toHaveBeenCalledWith("restore: raw=<empty>");
    expect(deps.log).toHaveBeenCalledWith(expect.stringMatching(/^restore: strip=\[home=https:\/\/www\.tessaran\.com\/app \| explore=.*\] active=home$/));
    expect(calls("create_tab_webview")).toEqual([
      { options: expect.objectContaining({ label: "home", url: `${ORIGIN}/app`, focus: true, x: 6, y: 52, width: 1188, height: 742, currentWork: null }) },
    ]);
    expect(bridge.listenerCount("tessaran://tab-load")).toBe(1);
  });

  it.each([
    [{ id: "j1", tabId: "home", url: "https://evil.example/app" }, 0],
    [{ id: "j1", tabId: "../etc", url: `${ORIGIN}/app/x` }, 0],
    [{ id: "j1", tabId: "tab-123-abcde", url: `${ORIGIN}/app/ai-image-generator?job=1` }, 1],
  ])("checks a job result open %j before opening", async (payload, opened) => {
    const { controller } = await started();
    const before = controller.strip().tabs.length;
    bridge.deliver("tessaran://job-result-open", payload);
    await Promise.resolve();
    expect(controller.strip().tabs.length - before).toBe(opened);
    expect(calls("open_external_url")).toEqual([]);
  });

  it("never turns a foreign URL into a tab; http(s) goes to the browser, others are dropped", async () => {
    const { controller } = await started();
    bridge.deliver("tessaran://tab-new-tab", { url: "https://elsewhere.example/page", focus: true, force: true, sourceTabId: "home" });
    bridge.deliver("tessaran://tab-new-tab", { url: "file:///etc/passwd", focus: true, force: true, sourceTabId: "home" });
    bridge.deliver("tessaran://tab-new-tab", { url: `${ORIGIN}/checkout/plan`, focus: true, force: false, sourceTabId: "home" });
    await Promise.resolve();
    expect(controller.strip().tabs).toHaveLength(5);
    expect(calls("open_external_url")).toEqual([{ url: "https://elsewhere.example/page" }, { url: `${ORIGIN}/checkout/plan` }]);
    expect(calls("dismiss_tessaran_overlay")).toEqual([{ tabId: "home" }]);
  });

  it("shows the active tab once loaded and re-applies visibility when the window regains focus", async () => {
    await started();
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: true, painted: true });
    await vi.waitFor(() => expect(bridge.calls.some((call) => call.cmd === "plugin:webview|webview_show")).toBe(true));
    const homeBounds = () => calls("set_managed_webview_bounds").filter((args) => args.label === "home");
    await vi.waitFor(() => expect(homeBounds().length).toBeGreaterThan(0));
    const before = homeBounds().length;
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(homeBounds().length).toBeGreaterThan(before));
    expect(homeBounds().at(-1)).toEqual({ label: "home", bounds: { x: 6, y: 52, width: 1188, height: 742, devicePixelRatio: 1 } });
  });

  it("keeps reloads one second apart unless forced", async () => {
    const { controller, deps } = await started();
    await controller.reloadTab("home");
    await controller.reloadTab("home");
    expect(deps.log).toHaveBeenCalledWith("reload-skip[home]: within cooldown");
    await controller.reloadTab("home", { force: true });
    expect(calls("reload_tab_webview")).toHaveLength(2);
  });
});

describe("a tab's webview", () => {
  it("closed and reopened while its creation is slow ends with exactly one live webview", async () => {
    const { controller, deps } = await started();
    let answer: (() => void) | undefined;
    bridge.handle("create_tab_webview", (args) => {
      const id = labelOf(args);
      if (native.has(id)) throw "A webview with this tab identifier already exists";
      // The native side makes the webview at once; its answer comes late.
      native.add(id);
      if (id === "home" || answer) return null;
      return new Promise<null>((resolve) => (answer = () => resolve(null)));
    });
    controller.openUrl(`${ORIGIN}/app/ai-image-generator`);
    const id = controller.strip().activeTabId;
    await vi.waitFor(() => expect(calls("create_tab_webview").filter((args) => labelOf(args) === id)).toHaveLength(1));
    controller.closeTab(id);
    controller.reopenClosed();
    expect(controller.strip().activeTabId).toBe(id);
    answer!();
    await vi.waitFor(() => expect(controller.getView().resident.has(id)).toBe(true));
    expect(native.has(id)).toBe(true);
    expect(calls("create_tab_webview").filter((args) => labelOf(args) === id)).toHaveLength(2);
    expect(deps.report).not.toHaveBeenCalled();
  });

  it("reports a creation whose webview the framework cannot find", async () => {
    bridge.handle("create_tab_webview", () => null);
    const { controller, deps } = await started();
    expect(deps.report).toHaveBeenCalledWith("webview.create", new Error("Could not find webview home"), { kind: "fixed" });
    expect(controller.getView().resident.has("home")).toBe(false);
  });
});

describe("analytics events and what sends them", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const moduleFailure = {
    ageMs: 1200, asset: "chunk-a.js", cause: "dynamic-import", engine: "webkit", entryAsset: "index-abc.js",
    kind: "dynamic-import-error", latestResourceAgeMs: null, modulePreloadCount: 3, modulePreloadGuard: "passed",
    navigation: "navigate", owner: "product", parserModulePreloadTarget: null, ready: "complete", resourceCount: 10, schema: 1,
    scriptCount: 4, sourceAsset: null, styleCount: 2,
  };
  const homeEvent = (name: string, payload: unknown) => bridge.deliver("tessaran://web-event", { tabId: "home", name, payload, sourceUrl: `${ORIGIN}/app` });
  type Trigger = (controller: ShellController) => Promise<void> | void;
  const rows: Array<[string, Trigger]> = [
    ["desktop_app_ready", () => bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: true, painted: true })],
    ["desktop_app_reactivated", () => bridge.deliver("tessaran://desktop-action", "main-window-opened-single-instance")],
    ["desktop_sync_window_opened", () => bridge.deliver("tessaran://desktop-action", "sync-window-opened-native-menu")],
    ["desktop_open_request_completed", () => bridge.deliver("tessaran://sync-open-folder", "0f3c9a2e")],
    ["desktop_sync_folder_opened", () => bridge.deliver("tessaran://sync-open-folder", "0f3c9a2e")],
    ["desktop_sync_creation_opened", () => bridge.deliver("tessaran://sync-open-creation", "abc123")],
    ["desktop_tab_action", () => bridge.deliver("tessaran://desktop-action", "new-tab")],
    ["desktop_session_healed", () => bridge.deliver("tessaran://session-healed", { healedTabId: "home" })],
    ["desktop_tab_load_recovery_clicked", (controller) => controller.reloadStuck("home")],
    ["desktop_tab_recovery_retry_clicked", (controller) => controller.retryFailed("home")],
    ["desktop_tab_recovery_abandoned", () => bridge.deliver("tessaran://tab-webview-terminated", { tabId: "home", recoveryExhausted: true })],
    [
      "desktop_tab_residency_changed",
      async (controller) => {
        controller.openUrl(`${ORIGIN}/app/ai-image-generator`);
        await vi.advanceTimersByTimeAsync(0);
        controller.activateTab("home");
        await vi.advanceTimersByTimeAsync(12 * 60 * 60 * 1000);
      },
    ],
    [
      "desktop_product_module_recovery_outcome",
      async () => {
        homeEvent("product-module-failure", moduleFailure);
        await vi.advanceTimersByTimeAsync(1_000);
        bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: true, painted: true });
      },
    ],
    [
      "desktop_tab_load_event_stalled",
      async () => {
        bridge.handle("probe_tab_webviews", () => ({ failures: [], probed: ["home"], unhealthy: [] }));
        bridge.deliver("tessaran://tab-health-check", { reason: "test" });
        await vi.advanceTimersByTimeAsync(0);
        const nonce = calls("probe_tab_webviews").at(-1)!.nonce as number;
        homeEvent("tab-health-report", { nonce, ready: "complete", elements: 50, fcp: 120, appRendered: true, loaded: false, age: 25_000, diagnostics: { schema: 2, resources: { pendingStylesheetCount: 1, unfinishedScriptCount: 2 } } });
      },
    ],
  ];

  it.each(rows)("%s", async (event, trigger) => {
    bridge.handle("fetch_tessaran_user_summary", () => ({ userId: "u1" }));
    const { controller, deps } = await started();
    await vi.advanceTimersByTimeAsync(0);
    const before = deps.capture.mock.calls.filter(([name]) => name === event).length;
    await trigger(controller);
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.capture.mock.calls.filter(([name]) => name === event).length).toBe(before + 1);
    controller.dispose();
  });
});

describe("the close-tab shortcut", () => {
  it("closes the active dynamic tab, and on Home closes neither the tab nor the window", async () => {
    const { controller } = await started();
    controller.openUrl(`${ORIGIN}/app/ai-image-generator`);
    const id = controller.strip().activeTabId;
    bridge.deliver("tessaran://desktop-action", "close-tab");
    expect(controller.strip().tabs.some((tab) => tab.id === id)).toBe(false);
    expect(controller.strip().activeTabId).toBe("home");
    const before = controller.strip();
    bridge.deliver("tessaran://desktop-action", "close-tab");
    expect(controller.strip()).toBe(before);
    expect(bridge.calls.filter((call) => call.cmd.startsWith("plugin:window|"))).toEqual([]);
    controller.dispose();
  });
});

describe("edit actions the tab refuses", () => {
  it.each([
    ["edit-undo", "Could not send undo to the tab"],
    ["edit-redo", "Could not send edit history to the tab"],
    ["edit-select-all", "Could not send select all to the tab"],
  ])("%s says %s on the console", async (action, text) => {
    for (const command of ["send_edit_history", "send_edit_selection"]) bridge.handle(command, () => Promise.reject("The Tessaran tab is not available"));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    try {
      await started();
      bridge.deliver("tessaran://desktop-action", action);
      await vi.waitFor(() => expect(warn).toHaveBeenCalledWith(text, "The Tessaran tab is not available"));
    } finally {
      warn.mockRestore();
    }
  });
});

describe("product shortcuts", () => {
  // The clock stands still: the two presses are a quick repeat however loaded the machine.
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("opens a tool in a new tab once per quick repeat, and a fixed section in its tab", async () => {
    const { controller } = await started();
    bridge.deliver("tessaran://web-event", { tabId: "home", name: "product-shortcut", payload: { key: "f" }, sourceUrl: `${ORIGIN}/app` });
    bridge.deliver("tessaran://web-event", { tabId: "home", name: "product-shortcut", payload: { key: "f" }, sourceUrl: `${ORIGIN}/app` });
    await Promise.resolve();
    expect(controller.strip().tabs.filter((tab) => tab.url === `${ORIGIN}/app/ai-image-generator`)).toHaveLength(1);
    bridge.deliver("tessaran://desktop-action", "product-shortcut:g");
    expect(controller.strip().activeTabId).toBe("explore");
  });
});

describe("warm new-tab buffer", () => {
  it("is made once the active tab loaded and adopted by the next plain new tab", async () => {
    localStorage.setItem("tessaran.desktop.preload-tabs", "false");
    const { controller } = await started();
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: true, painted: true });
    await vi.waitFor(() => expect(calls("create_tab_webview")).toHaveLength(2));
    const buffer = (calls("create_tab_webview")[1]!.options as { label: string; url: string; focus: boolean });
    expect(buffer).toMatchObject({ url: `${ORIGIN}/app/create`, focus: false });
    expect(controller.strip().tabs).toHaveLength(5);
    controller.openUrl(`${ORIGIN}/app/ai-image-generator`);
    expect(controller.strip().activeTabId).toBe(buffer.label);
    expect(calls("navigate_tab_webview")).toEqual([{ label: buffer.label, url: `${ORIGIN}/app/ai-image-generator`, documentLoad: true, nativeLoad: false }]);
    expect(calls("create_tab_webview").filter((args) => (args.options as { label: string }).label === buffer.label)).toHaveLength(1);
  });

  it("Reload of an adopted buffer whose navigation never started navigates it natively; once loading, reloads", async () => {
    localStorage.setItem("tessaran.desktop.preload-tabs", "false");
    const { controller } = await started();
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/app`, loaded: true, painted: true });
    await vi.waitFor(() => expect(calls("create_tab_webview")).toHaveLength(2));
    const label = (calls("create_tab_webview")[1]!.options as { label: string }).label;
    const url = `${ORIGIN}/app/ai-image-generator`;
    controller.openUrl(url);
    await controller.reloadTab(label);
    expect(calls("navigate_tab_webview").at(-1)).toEqual({ label, url, documentLoad: true, nativeLoad: true });
    expect(calls("reload_tab_webview")).toEqual([]);
    bridge.deliver("tessaran://tab-load", { tabId: label, url, loaded: false, painted: false });
    await controller.reloadTab(label, { force: true });
    expect(calls("reload_tab_webview")).toEqual([{ label }]);
    controller.dispose();
  });
});

describe("account summary", () => {
  it("settles after 4 s when the native side never answers, then follows credit updates", async () => {
    bridge.handle("fetch_tessaran_user_summary", () => new Promise(() => undefined));
    bridge.handle("reload_widgets", () => null);
    const { controller, deps } = await started();
    vi.useFakeTimers();
    try {
      const fetched = controller.fetchAccount();
      expect(controller.getView().account.settled).toBe(false);
      await vi.advanceTimersByTimeAsync(4_000);
      await fetched;
      expect(controller.getView().account.settled).toBe(true);
      expect(deps.report).toHaveBeenCalledWith("session.user-summary", new Error("User summary fetch timed out"));
    } finally {
      vi.useRealTimers();
    }
    bridge.deliver("tessaran://web-event", { tabId: "home", name: "credits-updated", payload: { creditsSpend: -3.5, totalCredits: 120.9 }, sourceUrl: "" });
    expect(controller.getView().account).toMatchObject({ creditsSpend: 0, totalCredits: 120 });
    expect(calls("reload_widgets")).toEqual([{ kind: "all" }]);
  });

  it("right after a sign-in waits for the session: asked once the home tab has left /oauth-login", async () => {
    bridge.handle("fetch_tessaran_user_summary", () => ({ userId: "u1" }));
    const deps = { log: vi.fn(), report: vi.fn(), capture: vi.fn(), metrics: () => ({ innerWidth: 1200, innerHeight: 800, devicePixelRatio: 1, ownFrame: true }) };
    const controller = new ShellController(deps, `${ORIGIN}/oauth-login?code=c1&rememberSession=1&cb_url=${encodeURIComponent(`${ORIGIN}/app`)}`);
    await controller.start();
    const fetched = controller.fetchAccount();
    bridge.deliver("tessaran://tab-load", { tabId: "home", url: `${ORIGIN}/oauth-login?code=c1`, loaded: false, painted: false });
    await vi.waitFor(() => expect(calls("create_tab_webview")).toHaveLength(1));
    expect(calls("fetch_tessaran_user_summary")).toEqual([]);
    expect(controller.getView().account.settled).toBe(false);
    // The answer's cookies are in; the redirect goes on to the product home.
    bridge.deliver("tessaran://tab-navigation", { tabId: "home", url: `${ORIGIN}/app` });
    await fetched;
    expect(calls("fetch_tessaran_user_summary")).toHaveLength(1);
    expect(controller.getView().account).toMatchObject({ userId: "u1", settled: true });
    expect(deps.report).not.toHaveBeenCalled();
  });
});

describe("sync web events", () => {
  it.each([
    [{ ref: "F1", identifier: "c1", reviewStatus: { name: "Approved", color: "green" }, event: "file.moved" }, [{ folderReference: "F1", identifier: "c1", reviewStatusName: "Approved", reviewStatusColor: "green", applyReviewStatus: true, snapshot: true }]],
    [{ folder_reference: ["F1", "F2"], event: "creation.created" }, [
      { folderReference: "F1", identifier: null, reviewStatusName: null, reviewStatusColor: null, applyReviewStatus: false, snapshot: false },
      { folderReference: "F2", identifier: null, reviewStatusName: null, reviewStatusColor: null, applyReviewStatus: false, snapshot: false },
    ]],
    [{ event: "file.moved" }, []],
  ])("sync-ws-event %j wakes its folders", async (payload, expected) => {
    bridge.handle("sync_wake_folder", () => null);
    await started();
    bridge.deliver("tessaran://web-event", { tabId: "home", name: "sync-ws-event", payload, sourceUrl: "" });
    expect(calls("sync_wake_folder")).toEqual(expected);
  });
});

describe("current work of a tab", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const work = (tabId: string, payload: unknown, sourceUrl: string) => bridge.deliver("tessaran://web-event", { tabId, name: "current-work", payload, sourceUrl });
  const project = (controller: ShellController, id: string) => controller.getView().strip.tabs.find((tab) => tab.id === id)?.projectReference;

  it("a tab opened from a project tab keeps the project while its new-tab page reports none, and takes a real page's", async () => {
    const { controller } = await started();
    work("home", { projectReference: "P1", folderReference: "F1" }, `${ORIGIN}/app`);
    controller.newTab();
    await vi.advanceTimersByTimeAsync(0);
    const id = controller.getView().strip.activeTabId;
    expect(native.has(id)).toBe(true);
    work(id, null, `${ORIGIN}/app/create`);
    work(id, null, `${ORIGIN}/de/app/create`);
    expect(project(controller, id)).toBe("P1");
    work(id, { projectReference: "P2", folderReference: null }, `${ORIGIN}/app/projects/work/0f3c9a2e-0000-4000-8000-000000000000`);
    expect(project(controller, id)).toBe("P2");
    work(id, null, `${ORIGIN}/app/library`);
    expect(project(controller, id)).toBeNull();
    // A fixed tab remembers whatever it reports, the new-tab page's too.
    work("home", null, `${ORIGIN}/app/create`);
    expect(project(controller, "home")).toBeNull();
    controller.dispose();
  });

  it("a tab without a live document takes no report", async () => {
    const id = "tab-1-abcde";
    localStorage.setItem("tessaran.desktop.tabs", JSON.stringify({ version: 1, tabs: [{ id, url: `${ORIGIN}/app/library`, projectReference: "P1" }], activeTabId: "home" }));
    const { controller } = await started();
    await vi.advanceTimersByTimeAsync(0);
    expect(project(controller, id)).toBe("P1");
    expect(native.has(id)).toBe(false);
    work(id, null, `${ORIGIN}/app/library`);
    expect(project(controller, id)).toBe("P1");
    controller.dispose();
  });
});

describe("a product tab asking for another language", () => {
  it.each([
    [{ locale: "de_DE" }, [{ locale: "de_DE" }]],
    ["fr_FR", [{ locale: "fr_FR" }]],
    [{ locale: "xx_XX" }, []],
  ])("%j switches every window", async (payload, expected) => {
    await started();
    bridge.deliver("tessaran://web-event", { tabId: "home", name: "locale-change-requested", payload, sourceUrl: "" });
    await vi.waitFor(() => expect(bridge.emitted.filter((e) => e.event === "tessaran://locale-changed").length).toBe(expected.length));
    expect(bridge.emitted.filter((e) => e.event === "tessaran://locale-changed").map((e) => e.payload)).toEqual(expected);
  });
});

describe("analytics identity", () => {
  it("identifies with the summary's analytics id, else retries after 2, 8 and 30 s and gives up", async () => {
    let answers: unknown[] = [{ userId: null }, { userId: "" }, { userId: 7 }, {}];
    bridge.handle("fetch_tessaran_user_summary", () => answers.shift() ?? {});
    const identify = vi.fn();
    const deps = { log: vi.fn(), report: vi.fn(), capture: vi.fn(), identify, metrics: () => ({ innerWidth: 1200, innerHeight: 800, devicePixelRatio: 1, ownFrame: true }) };
    const controller = new ShellController(deps);
    await controller.start();
    vi.useFakeTimers();
    try {
      await controller.fetchAccount();
      await vi.advanceTimersByTimeAsync(40_000);
      expect(calls("fetch_tessaran_user_summary")).toHaveLength(4);
      expect(identify).not.toHaveBeenCalled();
      expect(deps.log).toHaveBeenCalledWith("analytics: no identity in the user summary; identify abandoned");
      answers = [{ userId: "u1" }, { userId: "u2", posthogDistinctId: "ph-9" }];
      await controller.fetchAccount();
      await vi.advanceTimersByTimeAsync(2_000);
      expect(identify).toHaveBeenCalledWith("u1");
      await controller.fetchAccount();
      expect(identify).toHaveBeenLastCalledWith("ph-9");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("link context menu", () => {
  it("shows the menu 52 px lower and opens the remembered link in a new tab", async () => {
    bridge.handle("show_link_context_menu", () => null);
    const { controller } = await started();
    bridge.deliver("tessaran://link-context-menu", { tabId: "home", url: `${ORIGIN}/app/ai-video-generator`, x: 10, y: 20 });
    expect(calls("show_link_context_menu")).toEqual([{ tabId: "home", x: 10, y: 72 }]);
    bridge.deliver("tessaran://link-context-menu-action", { action: "open-new-tab", tabId: "home" });
    expect(controller.strip().tabs.at(-1)!.url).toBe(`${ORIGIN}/app/ai-video-generator`);
    bridge.deliver("tessaran://link-context-menu-action", { action: "open-new-tab", tabId: "home" });
    expect(controller.strip().tabs).toHaveLength(6);
  });
});

describe("open requests", () => {
  it("opens a synced folder in a new tab and a creation in the active tab; a malformed reference opens nothing", async () => {
    const { controller, deps } = await started();
    const before = controller.strip().tabs.length;
    bridge.deliver("tessaran://sync-open-folder", "0f3c9a2e-7d4b-4c1a-9e3f-1a2b3c4d5e6f");
    bridge.deliver("tessaran://sync-open-creation", "abc123");
    bridge.deliver("tessaran://sync-open-creation", "../../logout");
    bridge.deliver("tessaran://sync-open-folder", { folderReference: "x" });
    await Promise.resolve();
    const urls = controller.strip().tabs.slice(before).map((tab) => tab.url);
    expect(urls).toEqual([`${ORIGIN}/app/projects/0f3c9a2e-7d4b-4c1a-9e3f-1a2b3c4d5e6f`]);
    expect(deps.log).toHaveBeenCalledWith("open-request: sync-creation #2");
    expect(deps.log).toHaveBeenCalledWith("open-request: sync-creation refused (no valid reference)");
  });

  describe("held until the session is sure", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    const folder = "0f3c9a2e-7d4b-4c1a-9e3f-1a2b3c4d5e6f";
    const opened = (controller: ShellController) => controller.strip().tabs.some((tab) => tab.url === `${ORIGIN}/app/projects/${folder}`);
    const completed = (deps: { capture: ReturnType<typeof vi.fn> }) => deps.capture.mock.calls.filter(([event]) => event === "desktop_open_request_completed").map(([, properties]) => properties);

    it.each<[string, { sessionUnconfirmed?: boolean; home?: string }, string]>([
      ["an unconfirmed session, until the account answers", { sessionUnconfirmed: true }, "opened"],
      ["an unconfirmed session that never confirms, for 30 s", { sessionUnconfirmed: true }, "held-timeout"],
      ["the home tab on its sign-in page, until it leaves it", { home: `${ORIGIN}/oauth-login?code=c1` }, "opened"],
      ["the home tab on the product's log-in page, until it leaves it", { home: `${ORIGIN}/de/log-in` }, "opened"],
    ])("%s", async (_name, options, outcome) => {
      bridge.handle("fetch_tessaran_user_summary", () => ({ userId: "u1" }));
      const { controller, deps } = await started(options);
      bridge.deliver("tessaran://sync-open-folder", folder);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(opened(controller)).toBe(false);
      expect(deps.log).toHaveBeenCalledWith(`open-request: sync-folder #1 held (${options.home ? "sign-in" : "unconfirmed"})`);
      if (outcome === "opened") {
        if (options.home) bridge.deliver("tessaran://tab-navigation", { tabId: "home", url: `${ORIGIN}/app` });
        else await controller.fetchAccount();
      } else {
        await vi.advanceTimersByTimeAsync(28_999);
        expect(opened(controller)).toBe(false);
        await vi.advanceTimersByTimeAsync(1);
      }
      expect(opened(controller)).toBe(true);
      expect(completed(deps)).toEqual([{ source: "sync-folder", delivery: "event", outcome, held_ms: outcome === "opened" ? 1_000 : 30_000 }]);
      expect(deps.capture).toHaveBeenCalledWith("desktop_sync_folder_opened", {});
      controller.dispose();
    });

    it.each<[string, { sessionUnconfirmed?: boolean; home?: string }]>([
      ["confirmed", {}],
      ["unconfirmed", { sessionUnconfirmed: true }],
    ])("a home tab on its sign-in page holds opens past 30 s, the session %s", async (_name, options) => {
      const { controller, deps } = await started({ ...options, home: `${ORIGIN}/oauth-login?code=c1` });
      bridge.deliver("tessaran://sync-open-folder", folder);
      await vi.advanceTimersByTimeAsync(120_000);
      expect(opened(controller)).toBe(false);
      bridge.deliver("tessaran://tab-navigation", { tabId: "home", url: `${ORIGIN}/app` });
      expect(opened(controller)).toBe(true);
      expect(completed(deps)).toEqual([{ source: "sync-folder", delivery: "event", outcome: "opened", held_ms: 120_000 }]);
      controller.dispose();
    });
  });

  it("the website-escape notice follows a billing page until dismissed for good", async () => {
    const { controller } = await started();
    const notice = vi.fn();
    controller.setViewHandlers({ escapeNotice: notice });
    controller.openUrl(`${ORIGIN}/pricing`);
    controller.openUrl(`${ORIGIN}/app/admin/users`);
    expect(notice).toHaveBeenCalledTimes(1);
    localStorage.setItem("tessaran.desktop.website-escape-notice-dismissed", "true");
    controller.openUrl(`${ORIGIN}/checkout/pro`);
    expect(notice).toHaveBeenCalledTimes(1);
  });
});
