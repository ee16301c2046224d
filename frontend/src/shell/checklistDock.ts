// The shell side of the onboarding checklist: it owns the list, freezes it once, sends the
// overlay page snapshots and geometry, runs the rows' actions and keeps the overlay alive.

import type { Bounds } from "./coordinator";
import {
  dockBounds,
  itemDone,
  itemsToFreeze,
  OVERLAY_RETRY_DELAYS_MS,
  parseDockAction,
  parseOnboardingStatus,
  RETRY_DELAYS_MS,
  SNAPSHOT_TIMEOUT_MS,
  type ChecklistItem,
  type DockSnapshot,
  type OnboardingStatus,
  type SetupState,
} from "./onboarding";

export const OVERLAY_LABEL = "desktop-overlay";
export const DOCK_STATE_EVENT = "tessaran://checklist-dock-state";
export const DOCK_GROWN_EVENT = "tessaran://checklist-dock-grown";
export const DOCK_ACTION_EVENT = "tessaran://checklist-dock-action";
export const FOLD_WAIT_MS = 1_200;
const MAX_RECREATES = 4;

export interface DockSetup extends SetupState {
  downloadsPath: string | null;
  latestLink: { projectName: string; localPath: string } | null;
}

export interface DockDeps {
  call(command: string, args?: Record<string, unknown>): Promise<unknown>;
  emitToOverlay(event: string, payload: unknown): Promise<void>;
  // Shows the overlay at these bounds (above the tab, not focused) or hides it (null).
  place(bounds: Bounds | null): Promise<void>;
  // Whether the framework knows the overlay's webview.
  overlayExists(): Promise<boolean>;
  contentArea(): Bounds | null;
  readSetup(): Promise<DockSetup>;
  theme(): "light" | "dark";
  focusActiveTab(): void;
  capture(event: string, properties: Record<string, unknown>): void;
  report(operation: string, error: unknown, context?: Record<string, unknown>): void;
  log(line: string): void;
  visible(): boolean;
}

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class ChecklistDock {
  private status: OnboardingStatus | null = null;
  private setup: DockSetup | null = null;
  private tourAnswered = false;
  private freezing = false;
  private seq = 0;
  private acked = 0;
  private foldToken = 0;
  private measured: number | null = null;
  // The overlay was last placed visible.
  private shown = false;
  private reportedDone = new Set<ChecklistItem>();
  private overlay: "none" | "creating" | "created" | "ready" = "none";
  private recreates = 0;
  private ackTimer: ReturnType<typeof setTimeout> | null = null;
  private foldTimer: ReturnType<typeof setTimeout> | null = null;
  private syncOpenFailed = false;
  private disposed = false;

  constructor(private readonly deps: DockDeps) {}

  async start(): Promise<void> {
    try {
      this.status = parseOnboardingStatus(await this.deps.call("get_onboarding_status"));
    } catch (error) {
      this.deps.report("onboarding.read-status", error, { level: "warning" });
      return;
    }
    if (this.status?.completed) this.tourAnswered = true;
    await this.refresh();
  }

  // The tour was answered in this session.
  onTourAnswered(): void {
    this.tourAnswered = true;
    void this.maybeFreeze();
  }

  async refresh(): Promise<void> {
    try {
      this.setup = await this.deps.readSetup();
    } catch (error) {
      this.deps.log(`dock: set-up state unknown: ${String(error)}`);
      return;
    }
    this.reportCompletions();
    await this.maybeFreeze();
    this.update();
  }

  rows(): Array<{ id: ChecklistItem; done: boolean }> {
    const list = this.status?.checklist;
    if (!list || !this.setup) return [];
    const setup = this.setup;
    const progress = this.status!.progress;
    return list.items.map((id) => ({ id, done: itemDone(id, setup, progress) }));
  }

  active(): boolean {
    const list = this.status?.checklist;
    return !!list && !list.dismissed && list.items.length > 0 && this.setup !== null;
  }

  snapshot(): DockSnapshot {
    const list = this.status?.checklist;
    return {
      rows: this.active() ? this.rows() : [],
      folded: list?.folded === true,
      foldToken: this.foldToken,
      theme: this.deps.theme(),
      mac: false,
      downloadsPath: this.setup?.downloadsPath ?? null,
      syncLatestLink: this.setup?.latestLink ?? null,
      syncOpenFailed: this.syncOpenFailed,
      seq: this.seq,
    };
  }

  onProgress(item: unknown): void {
    if (!this.status || (item !== "import" && item !== "downloads")) return;
    this.status = { ...this.status, progress: { ...this.status.progress, [item]: true } };
    this.reportCompletions();
    this.update();
  }

  onAction(raw: unknown): void {
    const action = parseDockAction(raw);
    if (!action || !this.status) return;
    switch (action.type) {
      case "ready":
        this.overlay = "ready";
        void this.send();
        void this.sendGeometry();
        return;
      case "ack":
        this.acked = Math.max(this.acked, action.seq);
        if (this.acked >= this.seq && this.ackTimer) {
          clearTimeout(this.ackTimer);
          this.ackTimer = null;
        }
        return;
      case "measure":
        this.measured = Math.ceil(action.height);
        void this.placeOverlay();
        return;
      case "collapsed":
        if (action.token === this.foldToken && this.foldTimer) {
          clearTimeout(this.foldTimer);
          this.foldTimer = null;
          void this.placeOverlay();
        }
        return;
      case "fold":
      case "unfold":
        void this.setView({ folded: action.type === "fold" });
        break;
      case "dismiss":
        void this.setView({ dismissed: true });
        break;
      case "accept-downloads":
        void this.recordProgress("downloads");
        break;
      case "row":
        void this.runRow(action.id);
        break;
    }
    if ("pointer" in action && action.pointer) this.deps.focusActiveTab();
    if (action.type === "row") this.deps.focusActiveTab();
  }

  // Window focus, the Preferences window closing: read the set-up state again.
  onWindowChanged(): void {
    void this.refresh();
  }

  // The window was resized or maximised: the corner the dock sits in moved.
  onResized(): void {
    if (this.active() && !this.disposed) void this.placeOverlay();
  }

  dispose(): void {
    this.disposed = true;
    if (this.ackTimer) clearTimeout(this.ackTimer);
    if (this.foldTimer) clearTimeout(this.foldTimer);
  }

  private reportCompletions(): void {
    for (const row of this.rows()) {
      if (!row.done || this.reportedDone.has(row.id)) continue;
      this.reportedDone.add(row.id);
      this.deps.capture("desktop_onboarding_checklist_item_completed", { item: row.id });
    }
  }

  private async retried<T>(run: () => Promise<T>): Promise<T> {
    for (let attempt = 0; ; attempt++) {
      try {
        return await run();
      } catch (error) {
        if (attempt >= RETRY_DELAYS_MS.length || this.disposed) throw error;
        await delay(RETRY_DELAYS_MS[attempt]!);
      }
    }
  }

  private async maybeFreeze(): Promise<void> {
    if (!this.tourAnswered || !this.status || this.status.checklist || !this.setup || this.freezing) return;
    this.freezing = true;
    const items = itemsToFreeze(this.setup, this.status.progress);
    try {
      const answer = await this.retried(() => this.deps.call("freeze_onboarding_checklist", { items }));
      const next = parseOnboardingStatus(answer);
      if (next) this.status = next;
      else this.status = { ...this.status, checklist: { items, folded: false, dismissed: false } };
      // Items already done when the list is made are no news.
      for (const row of this.rows()) if (row.done) this.reportedDone.add(row.id);
      if ((answer as { frozenNow?: unknown } | null)?.frozenNow === true && items.length > 0) {
        this.deps.capture("desktop_onboarding_checklist_shown", { items });
      }
    } catch (error) {
      this.deps.report("onboarding.freeze", error);
    } finally {
      this.freezing = false;
    }
    this.update();
  }

  private async setView(change: { folded: boolean } | { dismissed: boolean }): Promise<void> {
    const list = this.status?.checklist;
    if (!list) return;
    const before = { ...list };
    this.status = { ...this.status!, checklist: { ...list, ...change } };
    if ("folded" in change && change.folded) this.foldToken += 1;
    this.update("folded" in change && change.folded);
    try {
      await this.retried(() => this.deps.call("set_onboarding_checklist_view", change));
      if ("dismissed" in change) {
        const rows = this.rowsOf(before.items);
        this.deps.capture("desktop_onboarding_checklist_dismissed", { done: rows.filter((row) => row.done).length, total: rows.length });
      }
    } catch (error) {
      this.deps.report("onboarding.checklist-view", error);
      this.status = { ...this.status!, checklist: before };
      this.update();
    }
  }

  private rowsOf(items: readonly ChecklistItem[]) {
    const setup = this.setup;
    const progress = this.status!.progress;
    return setup ? items.map((id) => ({ id, done: itemDone(id, setup, progress) })) : [];
  }

  private async recordProgress(item: "downloads" | "import"): Promise<void> {
    this.onProgress(item);
    try {
      await this.retried(() => this.deps.call("record_onboarding_progress", { item }));
    } catch (error) {
      this.deps.report("onboarding.progress", error);
    }
  }

  private async runRow(id: ChecklistItem): Promise<void> {
    try {
      switch (id) {
        case "downloads": {
          const picked = await this.deps.call("pick_download_directory");
          if (typeof picked === "string" && picked) {
            await this.deps.call("set_download_directory", { path: picked });
            await this.refresh();
          }
          return;
        }
        case "sync":
          try {
            await this.deps.call("sync_open_window", {});
            this.syncOpenFailed = false;
          } catch (error) {
            this.syncOpenFailed = true;
            this.deps.report("onboarding.open-sync", error, { level: "warning" });
          }
          this.update();
          return;
        case "import":
          await this.deps.call("pick_and_queue_local_media");
          return;
        case "notifications":
          await this.deps.call("open_notification_preferences");
          return;
      }
    } catch (error) {
      this.deps.report(`onboarding.row-${id}`, error, { level: "warning" });
    }
  }

  // Every change: a new snapshot, and the overlay placed or hidden.
  private update(folding = false): void {
    if (this.disposed) return;
    this.seq += 1;
    void this.send();
    if (!this.active()) {
      void this.deps.place(null);
      return;
    }
    if (folding) {
      // The panel folds with an animation first; the bounds shrink once it reports back.
      if (this.foldTimer) clearTimeout(this.foldTimer);
      this.foldTimer = setTimeout(() => {
        this.foldTimer = null;
        void this.placeOverlay();
      }, FOLD_WAIT_MS);
      return;
    }
    void this.placeOverlay();
  }

  private async send(): Promise<void> {
    if (this.overlay !== "ready") return;
    const snapshot = this.snapshot();
    try {
      await this.deps.emitToOverlay(DOCK_STATE_EVENT, snapshot);
    } catch (error) {
      this.deps.log(`dock: snapshot ${snapshot.seq} not sent: ${String(error)}`);
    }
    if (this.ackTimer) clearTimeout(this.ackTimer);
    this.ackTimer = setTimeout(() => this.onUnanswered(snapshot.seq), SNAPSHOT_TIMEOUT_MS);
  }

  private onUnanswered(seq: number): void {
    this.ackTimer = null;
    if (this.acked >= seq || !this.deps.visible() || !this.active() || this.disposed) return;
    this.deps.log(`dock: snapshot ${seq} unanswered; reloading the overlay`);
    this.deps.report("onboarding.dock", new Error("The checklist dock stopped answering"), { seq });
    this.overlay = "none";
    void this.ensureOverlay(true);
  }

  private bounds(): Bounds | null {
    const content = this.deps.contentArea();
    if (!content) return null;
    const folded = this.status?.checklist?.folded === true;
    return { ...dockBounds(content, folded, this.measured), devicePixelRatio: content.devicePixelRatio };
  }

  private async ensureOverlay(reload = false): Promise<boolean> {
    if (this.overlay !== "none" && !reload) return true;
    if (this.overlay === "creating") return false;
    this.overlay = "creating";
    const content = this.deps.contentArea();
    const parked = content ? { x: 100_000, y: content.y, width: 10, height: 10, devicePixelRatio: content.devicePixelRatio } : { x: 100_000, y: 0, width: 10, height: 10, devicePixelRatio: 1 };
    for (let attempt = 0; ; attempt++) {
      try {
        await this.deps.call("create_desktop_overlay", { bounds: parked });
        if (!(await this.deps.overlayExists())) throw new Error("Could not find the desktop overlay");
        // The page says "ready" when its listeners are in place; until then snapshots wait.
        if (this.overlay === "creating") this.overlay = "created";
        return true;
      } catch (error) {
        if (attempt >= OVERLAY_RETRY_DELAYS_MS.length || this.disposed) {
          this.overlay = "none";
          this.deps.report("webview.create", error, { label: "desktop-overlay", attempts: attempt + 1 });
          return false;
        }
        await delay(OVERLAY_RETRY_DELAYS_MS[attempt]!);
      }
    }
  }

  private async placeOverlay(): Promise<void> {
    if (!this.active() || this.disposed) return;
    if (!(await this.ensureOverlay())) return;
    const bounds = this.bounds();
    try {
      await this.deps.place(bounds);
      this.shown = bounds !== null;
      if (bounds) await this.deps.call("raise_desktop_overlay");
    } catch (error) {
      this.shown = false;
      if (String(error).includes("The managed webview is not available") && this.recreates < MAX_RECREATES) {
        this.recreates += 1;
        this.overlay = "none";
        return this.placeOverlay();
      }
      this.deps.report("onboarding.dock-place", error);
      return;
    }
    await this.sendGeometry();
  }

  // Another webview was shown: it may lie above the overlay, which goes back on top.
  onWebviewShown(label: string): void {
    if (label === OVERLAY_LABEL || !this.shown || !this.active() || this.disposed) return;
    this.deps.call("raise_desktop_overlay").catch((error: unknown) => this.deps.report("onboarding.dock-place", error));
  }

  private async sendGeometry(): Promise<void> {
    const folded = this.status?.checklist?.folded === true;
    const bounds = this.bounds();
    const payload = folded || !bounds ? { height: null } : { height: bounds.height - 44, width: bounds.width - 44 };
    await this.deps.emitToOverlay(DOCK_GROWN_EVENT, payload).catch(() => undefined);
  }
}
