import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChecklistDock, DOCK_GROWN_EVENT, DOCK_STATE_EVENT, type DockDeps, type DockSetup } from "./checklistDock";
import { WebviewCoordinator, type Bounds } from "./coordinator";
import type { DockSnapshot } from "./onboarding";

const CONTENT: Bounds = { x: 0, y: 52, width: 1200, height: 800, devicePixelRatio: 1 };

interface Harness {
  dock: ChecklistDock;
  calls: Array<{ command: string; args?: Record<string, unknown> }>;
  snapshots: DockSnapshot[];
  grown: unknown[];
  placed: Array<Bounds | null>;
  analytics: Array<{ event: string; properties: Record<string, unknown> }>;
  reports: string[];
  logs: string[];
  setup: DockSetup;
  content: Bounds;
}

function harness(status: unknown, handlers: Record<string, (args?: Record<string, unknown>) => unknown> = {}): Harness {
  const h: Omit<Harness, "dock"> = {
    calls: [],
    snapshots: [],
    grown: [],
    placed: [],
    analytics: [],
    reports: [],
    logs: [],
    content: CONTENT,
    setup: { downloadsChosen: false, downloadsPath: "/home/a/Downloads", syncEnabled: true, syncLinks: 0, latestLink: null, notificationsOn: false },
  };
  const deps: DockDeps = {
    call: async (command, args) => {
      h.calls.push({ command, args });
      if (command === "get_onboarding_status") return status;
      if (command === "freeze_onboarding_checklist") return { ...(status as object), checklist: { items: args!.items, folded: false, dismissed: false }, frozenNow: true };
      const handler = handlers[command];
      return handler ? handler(args) : null;
    },
    emitToOverlay: async (event, payload) => {
      if (event === DOCK_STATE_EVENT) h.snapshots.push(payload as DockSnapshot);
      if (event === DOCK_GROWN_EVENT) h.grown.push(payload);
    },
    place: async (bounds) => void h.placed.push(bounds),
    overlayExists: async () => (handlers.overlayExists ? Boolean(handlers.overlayExists()) : true),
    contentArea: () => h.content,
    readSetup: async () => ({ ...h.setup }),
    theme: () => "dark",
    focusActiveTab: () => undefined,
    capture: (event, properties) => void h.analytics.push({ event, properties }),
    report: (operation) => void h.reports.push(operation),
    log: (line) => void h.logs.push(line),
    visible: () => true,
  };
  // The same object the deps read from: a test may change what they answer.
  return Object.assign(h, { dock: new ChecklistDock(deps) }) as Harness;
}

const fresh = { completed: false, checklist: null, progress: { import: false, downloads: false } };
const frozen = (items: string[], view: Partial<{ folded: boolean; dismissed: boolean }> = {}) => ({
  completed: true,
  checklist: { items, folded: false, dismissed: false, ...view },
  progress: { import: false, downloads: false },
});
const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("checklist dock", () => {
  it("freezes once after the tour, with the sync row only while sync is on", async () => {
    const h = harness(fresh);
    h.setup.syncEnabled = false;
    await h.dock.start();
    expect(h.calls.some((call) => call.command === "freeze_onboarding_checklist")).toBe(false);
    h.dock.onTourAnswered();
    await flush();
    h.dock.onTourAnswered();
    await flush();
    const freezes = h.calls.filter((call) => call.command === "freeze_onboarding_checklist");
    expect(freezes).toHaveLength(1);
    expect(freezes[0]!.args).toEqual({ items: ["downloads", "notifications", "import"] });
    expect(h.analytics.find((entry) => entry.event === "desktop_onboarding_checklist_shown")).toBeTruthy();
    expect(h.dock.active()).toBe(true);
  });

  it("with every item done when the tour ends, freezes an empty list and shows nothing", async () => {
    const h = harness({ ...fresh, progress: { import: true, downloads: true } });
    Object.assign(h.setup, { syncLinks: 1, notificationsOn: true });
    await h.dock.start();
    h.dock.onTourAnswered();
    await flush();
    expect(h.calls.find((call) => call.command === "freeze_onboarding_checklist")!.args).toEqual({ items: [] });
    expect(h.dock.active()).toBe(false);
    expect(h.calls.some((call) => call.command === "create_desktop_overlay")).toBe(false);
    expect(h.placed.at(-1)).toBeNull();
  });

  it("completed elsewhere: no tour, but the stored checklist comes back in the corner", async () => {
    const h = harness(frozen(["downloads", "sync", "notifications", "import"]));
    await h.dock.start();
    await flush();
    expect(h.calls.filter((call) => call.command === "create_desktop_overlay")).toHaveLength(1);
    h.dock.onAction({ type: "ready" });
    await flush();
    const snap = h.snapshots.at(-1)!;
    expect(snap.rows.map((row) => row.id)).toEqual(["downloads", "sync", "notifications", "import"]);
    h.dock.onAction({ type: "ack", seq: snap.seq });
    h.dock.onAction({ type: "measure", height: 300.2 });
    await flush();
    // 301 high panel, 44 of margins, the lower-left corner of the product area.
    expect(h.placed.at(-1)).toEqual({ x: 0, y: 52 + 800 - 301 - 44, width: 404, height: 345, devicePixelRatio: 1 });
    expect(h.grown.at(-1)).toEqual({ height: 301, width: 360 });
  });

  it("goes back on top whenever another webview is shown while it shows", async () => {
    const h = harness(frozen(["downloads", "import"]));
    await h.dock.start();
    await flush();
    h.dock.onAction({ type: "ready" });
    await flush();
    const raises = () => h.calls.filter((call) => call.command === "raise_desktop_overlay").length;
    const before = raises();
    expect(before).toBeGreaterThan(0);
    const coordinator = new WebviewCoordinator({ show: async () => undefined, hide: async () => undefined, focus: async () => undefined, setBounds: async () => undefined, report: () => undefined });
    coordinator.onShown((label) => h.dock.onWebviewShown(label));
    coordinator.register("tab-1", "hidden");
    await coordinator.request("tab-1", { visible: true, focus: true, bounds: CONTENT, park: false });
    await flush();
    expect(raises()).toBe(before + 1);
    // Its own showing, and a hidden dock, raise nothing.
    h.dock.onWebviewShown("desktop-overlay");
    h.dock.onAction({ type: "dismiss" });
    await flush();
    const dismissed = raises();
    coordinator.register("tab-2", "hidden");
    await coordinator.request("tab-2", { visible: true, focus: true, bounds: CONTENT, park: false });
    await flush();
    expect(raises()).toBe(dismissed);
  });

  it("an overlay the framework cannot find after its creation is retried, then reported", async () => {
    const h = harness(frozen(["downloads", "import"]), { overlayExists: () => false });
    await h.dock.start();
    await vi.advanceTimersByTimeAsync(21_000);
    expect(h.calls.filter((call) => call.command === "create_desktop_overlay")).toHaveLength(4);
    expect(h.reports).toContain("webview.create");
  });

  it("follows the corner when the window is resized or maximised", async () => {
    const h = harness(frozen(["downloads", "import"]));
    await h.dock.start();
    await flush();
    h.dock.onAction({ type: "ready" });
    await flush();
    h.dock.onAction({ type: "ack", seq: h.snapshots.at(-1)!.seq });
    h.dock.onAction({ type: "measure", height: 200 });
    await flush();
    expect(h.placed.at(-1)).toMatchObject({ x: 0, y: 52 + 800 - 200 - 44 });
    h.content = { ...CONTENT, width: 1800, height: 1100 };
    h.dock.onResized();
    await flush();
    expect(h.placed.at(-1)).toMatchObject({ x: 0, y: 52 + 1100 - 200 - 44 });
  });

  it("an unanswered snapshot reloads the overlay, which gets the same state", async () => {
    const h = harness(frozen(["downloads", "import"], { folded: true }));
    await h.dock.start();
    await flush();
    h.dock.onAction({ type: "ready" });
    await flush();
    const before = h.snapshots.at(-1)!;
    await vi.advanceTimersByTimeAsync(4_000);
    expect(h.logs).toContain(`dock: snapshot ${before.seq} unanswered; reloading the overlay`);
    expect(h.reports).toContain("onboarding.dock");
    expect(h.calls.filter((call) => call.command === "create_desktop_overlay")).toHaveLength(2);
    h.dock.onAction({ type: "ready" });
    await flush();
    const after = h.snapshots.at(-1)!;
    expect({ ...after, seq: 0 }).toEqual({ ...before, seq: 0 });
    h.dock.onAction({ type: "ack", seq: after.seq });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.calls.filter((call) => call.command === "create_desktop_overlay")).toHaveLength(2);
  });

  it("folding is applied at once and reverted when every retry fails", async () => {
    let fail = true;
    const h = harness(frozen(["downloads", "import"]), {
      set_onboarding_checklist_view: () => {
        if (fail) throw "disk full";
        return null;
      },
    });
    await h.dock.start();
    h.dock.onAction({ type: "ready" });
    await flush();
    h.dock.onAction({ type: "fold", pointer: true });
    await flush();
    expect(h.snapshots.at(-1)!.folded).toBe(true);
    await vi.advanceTimersByTimeAsync(41_000);
    expect(h.calls.filter((call) => call.command === "set_onboarding_checklist_view")).toHaveLength(4);
    // Nothing acknowledged meanwhile, so the overlay was reloaded; once ready it gets the state.
    h.dock.onAction({ type: "ready" });
    await flush();
    expect(h.snapshots.at(-1)!.folded).toBe(false);
    fail = false;
    h.dock.onAction({ type: "dismiss" });
    await flush();
    expect(h.analytics.at(-1)).toEqual({ event: "desktop_onboarding_checklist_dismissed", properties: { done: 0, total: 2 } });
    expect(h.snapshots.at(-1)!.rows).toEqual([]);
    expect(h.placed.at(-1)).toBeNull();
  });

  it("keeps the default download folder and reports each completion once; ignores malformed actions", async () => {
    const h = harness(frozen(["downloads", "import"]));
    await h.dock.start();
    h.dock.onAction({ type: "ready" });
    h.dock.onAction({ type: "row", id: "rm -rf" });
    h.dock.onAction({ type: "measure", height: -1 });
    h.dock.onAction({ type: "accept-downloads" });
    await flush();
    expect(h.calls.find((call) => call.command === "record_onboarding_progress")!.args).toEqual({ item: "downloads" });
    h.dock.onProgress("import");
    h.dock.onProgress("import");
    expect(h.analytics.filter((entry) => entry.event === "desktop_onboarding_checklist_item_completed").map((entry) => entry.properties.item)).toEqual(["downloads", "import"]);
    expect(h.snapshots.at(-1)!.rows.every((row) => row.done)).toBe(true);
  });
});
