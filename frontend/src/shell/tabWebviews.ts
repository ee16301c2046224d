// The product tabs' native webviews: which exist, their creation and release (one at a
// time per label; a request superseded by a later create or release does nothing, and a
// late webview of a superseded creation goes at once), reload and replacement, where each
// one is placed, and the warm new-tab webview kept for the next plain new tab.

import { errorText, invoke, isRuntime } from "../framework/transport";
import { allWebviewLabels, webviewByLabel } from "../framework/plugins";
import { isMacPlatform } from "../services/storage";
import { contentBounds, type WebviewCoordinator, type WindowMetrics } from "./coordinator";
import type { Clock, HealthChecker } from "./health";
import type { PresentationTracker } from "./presentation";
import { routeKind } from "./routes";
import { blankRecord, canAddTab, findTab, idleTabs, isFixedId, newTabId, newTabUrl, type StripState } from "./tabs";

export interface TabWebviewsHost {
  clock: Clock;
  metrics(): WindowMetrics;
  strip(): StripState;
  // The strip's view went (the session ended): nothing more is created or placed.
  disposed(): boolean;
  homeOnSignIn(): boolean;
  // The set of webviews changed: the view is built again.
  changed(): void;
  coordinator: WebviewCoordinator;
  presentation(): PresentationTracker;
  health(): HealthChecker;
  call(operation: string, promise: Promise<unknown>): void;
  log(line: string): void;
  report(operation: string, error: unknown, context?: Record<string, unknown>): void;
  capture(event: string, properties?: Record<string, unknown>): void;
}

export class TabWebviews {
  private webviews = new Set<string>();
  // Labels with a creation asked for and not yet settled, by the request's token.
  private creating = new Map<string, number>();
  // The newest create or release of each label: an older request finding another here
  // was superseded.
  private latest = new Map<string, number>();
  private requestTokens = 0;
  // Each label's creations and releases, one after another.
  private queues = new Map<string, Promise<void>>();
  // Native closes under way: a creation waits for them, so the native side never holds
  // a closing webview and a new one at once.
  private closing = new Set<Promise<void>>();
  private released = new Set<string>();
  private obscured = false;
  private menuOpen = false;
  // The warm new-tab webview: hidden, not in the strip, adopted by the next plain new tab.
  private buffer: string | null = null;
  private bufferStale = false;
  private bufferTimer: number | undefined;

  constructor(private readonly host: TabWebviewsHost) {}

  has(id: string): boolean {
    return this.webviews.has(id);
  }

  ids(): string[] {
    return [...this.webviews];
  }

  isCreating(id: string): boolean {
    return this.creating.has(id);
  }

  // A tab released since: its late events are ignored.
  wasReleased(id: string): boolean {
    return this.released.has(id);
  }

  isObscured(): boolean {
    return this.obscured;
  }

  async ensure(id: string, options: { focus: boolean; deferFallback: boolean }): Promise<void> {
    if (!isRuntime() || this.host.disposed() || this.webviews.has(id) || this.creating.has(id)) return;
    const token = this.nextRequest(id);
    this.creating.set(id, token);
    this.released.delete(id);
    try {
      await this.serialised(id, () => this.create(id, token, options));
    } finally {
      if (this.creating.get(id) === token) this.creating.delete(id);
    }
  }

  async release(id: string): Promise<void> {
    this.nextRequest(id);
    this.creating.delete(id);
    this.released.add(id);
    this.host.health().forget(id);
    this.host.presentation().forget(id);
    if (!this.webviews.delete(id)) {
      // A creation still in flight closes its own late webview; waiting for it lets a
      // create that follows find the label free.
      await this.queues.get(id);
      return;
    }
    this.host.coordinator.forget(id);
    await this.serialised(id, async () => {
      try {
        await this.close(id);
      } catch (error) {
        this.host.log(`webview.release[${id}]: failed: ${errorText(error)}`);
      }
    });
  }

  private nextRequest(id: string): number {
    const token = ++this.requestTokens;
    this.latest.set(id, token);
    return token;
  }

  private superseded(id: string, token: number): boolean {
    return this.latest.get(id) !== token || this.host.disposed();
  }

  private serialised(id: string, work: () => Promise<void>): Promise<void> {
    const next = (this.queues.get(id) ?? Promise.resolve()).then(work);
    const settled = next.catch(() => undefined);
    this.queues.set(id, settled);
    void settled.then(() => {
      if (this.queues.get(id) === settled) this.queues.delete(id);
    });
    return next;
  }

  private close(id: string): Promise<void> {
    const closing = webviewByLabel(id).close();
    const entry = closing.catch(() => undefined);
    this.closing.add(entry);
    void entry.then(() => this.closing.delete(entry));
    return closing;
  }

  private async create(id: string, token: number, options: { focus: boolean; deferFallback: boolean }): Promise<void> {
    if (this.superseded(id, token)) return;
    try {
      await Promise.all(this.closing);
      if (this.superseded(id, token)) return;
      const tab = findTab(this.host.strip(), id) ?? (id === this.buffer ? { ...blankRecord(id, newTabUrl()) } : undefined);
      const bounds = contentBounds(this.host.metrics());
      if (!tab || !bounds) return;
      await invoke("create_tab_webview", {
        options: {
          label: id,
          url: tab.url,
          nativeUserAgent: navigator.userAgent,
          focus: options.focus,
          currentWork: tab.projectReference || tab.folderReference ? { projectReference: tab.projectReference, folderReference: tab.folderReference } : null,
          ...bounds,
        },
      });
      if (this.superseded(id, token)) {
        // Superseded by a later create, a release or the end of this strip: the late
        // webview goes at once.
        await this.close(id).catch(() => undefined);
        return;
      }
      if (!(await allWebviewLabels()).includes(id)) throw new Error(`Could not find webview ${id}`);
      if (this.superseded(id, token)) {
        await this.close(id).catch(() => undefined);
        return;
      }
      this.webviews.add(id);
      this.host.coordinator.register(id, "hidden");
      const onSignIn = id === "home" && this.host.homeOnSignIn();
      if (!options.deferFallback && !onSignIn) this.host.presentation().armLoadFallback(id);
      this.host.changed();
      this.applyVisibility();
    } catch (error) {
      this.host.report("webview.create", error, { kind: isFixedId(id) ? "fixed" : "tool" });
    }
  }

  async recreate(id: string, reason: string): Promise<void> {
    this.host.log(`recovery[${id}]: replacing the native webview (${reason})`);
    this.host.capture("desktop_tab_native_recreated", { reason, route_kind: routeKind(findTab(this.host.strip(), id)?.url ?? "") });
    await this.release(id);
    await this.ensure(id, { focus: id === this.host.strip().activeTabId, deferFallback: false });
  }

  async reloadNative(id: string, fromOrigin: boolean): Promise<void> {
    try {
      await invoke("reload_tab_webview", fromOrigin ? { label: id, fromOrigin: true } : { label: id });
    } catch (error) {
      const text = errorText(error);
      if (/does not exist|not found|not available/i.test(text)) {
        this.webviews.delete(id);
        this.host.coordinator.forget(id);
        await this.ensure(id, { focus: id === this.host.strip().activeTabId, deferFallback: false });
        return;
      }
      console.warn("Could not reload tab", text);
      this.host.report("webview.reload", error);
    }
  }

  navigate(id: string, url: string, flags: { documentLoad?: boolean; nativeLoad?: boolean } = {}): void {
    if (!this.webviews.has(id)) return;
    this.host.presentation().beginNavigationReveal(id, false);
    this.host.call("webview.navigate", invoke("navigate_tab_webview", { label: id, url, ...flags }));
  }

  // Visibility rule: the active tab shows at the content bounds once loaded and not
  // failed, nothing obscures it; every other webview is hidden (parked on macOS).
  applyVisibility(force = false): void {
    // An ended strip's timers (load fallback, health) may still fire: it places nothing.
    if (this.host.disposed()) return;
    const bounds = contentBounds(this.host.metrics());
    const parked = contentBounds(this.host.metrics(), true);
    if (!bounds || !parked) return;
    const park = isMacPlatform();
    const active = this.host.strip().activeTabId;
    const presentation = this.host.presentation();
    const coordinator = this.host.coordinator;
    for (const id of this.webviews) {
      if (!coordinator.has(id)) continue;
      const loaded = presentation.isLoaded(id);
      const failed = presentation.snapshot().failed.has(id);
      if (id === active && loaded && !failed && !this.obscured) {
        void coordinator.request(id, { visible: true, focus: !this.menuOpen, bounds, park: false }, force);
      } else if (!loaded) {
        void coordinator.request(id, { visible: false, focus: false, bounds: parked, park: true }, force);
      } else {
        void coordinator.request(id, { visible: false, focus: false, bounds: park ? parked : bounds, park }, force);
      }
    }
  }

  // True when it changed.
  setObscured(obscured: boolean): boolean {
    if (this.obscured === obscured) return false;
    this.obscured = obscured;
    this.applyVisibility();
    return true;
  }

  setMenuOpen(open: boolean): void {
    this.menuOpen = open;
    this.applyVisibility();
  }

  // Idle dynamic tabs give up their webviews.
  releaseIdle(reason: string): void {
    const ids = idleTabs(this.host.strip(), this.webviews, this.host.clock.now());
    if (ids.length === 0) return;
    for (const id of ids) void this.release(id);
    this.host.log(`residency[${reason}]: released ${ids.length} idle dynamic tab(s)`);
    this.host.capture("desktop_tab_residency_changed", { reason, residency: "listed", count: ids.length });
    this.host.changed();
  }

  // ---- the warm new-tab webview ---------------------------------------------------

  isBuffer(id: string): boolean {
    return id === this.buffer;
  }

  // The warm webview, when it exists, for a plain new tab to take.
  readyBuffer(): string | null {
    return this.buffer !== null && this.webviews.has(this.buffer) ? this.buffer : null;
  }

  // The new tab took the warm webview: it shows the tab's URL (reloaded when stale).
  adoptBuffer(id: string, url: string): void {
    this.buffer = null;
    const stale = this.bufferStale;
    this.bufferStale = false;
    if (url === newTabUrl()) {
      if (stale) void this.reloadNative(id, false);
    } else this.navigateBuffer(id, url);
  }

  markBufferStale(): void {
    if (this.buffer) this.bufferStale = true;
  }

  // A fresh buffer once the active tab has loaded, the strip has room and a load slot is
  // free; without a slot it waits at least 500 ms.
  scheduleBuffer(delay: number): void {
    if (this.bufferTimer !== undefined || this.buffer !== null || !isRuntime()) return;
    this.bufferTimer = this.host.clock.setTimeout(() => {
      this.bufferTimer = undefined;
      const strip = this.host.strip();
      if (this.buffer !== null || this.host.homeOnSignIn() || !canAddTab(strip) || !this.host.presentation().isLoaded(strip.activeTabId)) return;
      if (this.host.health().freeSlots() === 0) {
        this.scheduleBuffer(500);
        return;
      }
      this.buffer = newTabId(this.host.clock.now());
      void this.ensure(this.buffer, { focus: false, deferFallback: true });
    }, delay);
  }

  private navigateBuffer(id: string, url: string): void {
    this.host.presentation().beginNavigationReveal(id, true);
    invoke("navigate_tab_webview", { label: id, url, documentLoad: true, nativeLoad: false }).catch(() => {
      this.host.call("webview.navigate", invoke("navigate_tab_webview", { label: id, url, documentLoad: true, nativeLoad: true }));
    });
  }
}
