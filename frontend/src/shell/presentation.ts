// When a tab counts as loaded (so the shell uncovers it) and when its loader offers a
// manual reload. Published as one snapshot the strip renders.

import type { Clock } from "./health";

export const LOAD_FALLBACK_MS = 5_000;
export const NAVIGATION_REVEAL_MS = 1_500;
export const TITLE_HOLD_MS = 500;
export const FADE_OUT_MS = 300;
export const STUCK_PROMPT_MS = 10_000;

export interface PresentationSnapshot {
  loaded: ReadonlySet<string>;
  titlePending: ReadonlySet<string>;
  fadingOut: ReadonlySet<string>;
  quietLoad: ReadonlySet<string>;
  failed: ReadonlySet<string>;
  // Why a tab's page could not be loaded (the engine's words), while that load is its last.
  loadErrors: ReadonlyMap<string, string>;
  stuckTabId: string | null;
}

export interface PresentationHost {
  clock: Clock;
  activeTabId(): string;
  productReady(id: string): void;
  retryNavigation(id: string): void;
  log(line: string): void;
  capture(event: string, properties: Record<string, unknown>): void;
}

export class PresentationTracker {
  private loaded = new Set<string>();
  private titlePending = new Set<string>();
  private fadingOut = new Set<string>();
  private quietLoad = new Set<string>();
  private failed = new Set<string>();
  private loadErrors = new Map<string, string>();
  private loadStartedAt = new Map<string, number>();
  private stuckTabId: string | null = null;
  private fallbacks = new Map<string, number>();
  private reveals = new Map<string, number>();
  private titleAt = new Map<string, number>();
  private loadStarted = new Set<string>();
  // Tabs navigated from the warm buffer whose load has not started yet.
  private bufferedNavigations = new Set<string>();
  private stuckTimer: number | undefined;
  private stuckSince = 0;
  private listeners = new Set<(snapshot: PresentationSnapshot) => void>();
  private current: PresentationSnapshot = this.build();

  constructor(private readonly host: PresentationHost) {}

  subscribe(listener: (snapshot: PresentationSnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  snapshot(): PresentationSnapshot {
    return this.current;
  }

  private build(): PresentationSnapshot {
    return {
      loaded: new Set(this.loaded),
      titlePending: new Set(this.titlePending),
      fadingOut: new Set(this.fadingOut),
      quietLoad: new Set(this.quietLoad),
      failed: new Set(this.failed),
      loadErrors: new Map(this.loadErrors),
      stuckTabId: this.stuckTabId,
    };
  }

  private publish(): void {
    this.current = this.build();
    for (const listener of this.listeners) listener(this.current);
  }

  isLoaded(id: string): boolean {
    return this.loaded.has(id);
  }

  noteLoadStarted(id: string): void {
    this.loaded.delete(id);
    this.failed.delete(id);
    this.loadErrors.delete(id);
    this.loadStartedAt.set(id, this.host.clock.now());
    this.titlePending.add(id);
    this.loadStarted.add(id);
    this.bufferedNavigations.delete(id);
    if (id === this.host.activeTabId()) this.restartStuckTimer();
    this.publish();
  }

  noteLoadFinished(id: string, painted: boolean): void {
    if (painted) this.reveal(id);
  }

  // The page could not be loaded. Once the load limit has passed the tab shows its
  // error state instead of the loader.
  noteLoadFailed(id: string, reason: string): void {
    this.cancelLoadFallback(id);
    this.loadErrors.set(id, reason);
    // A tab the fallback revealed meanwhile shows no page either.
    this.loaded.delete(id);
    if (id !== this.host.activeTabId()) return this.publish();
    if (this.stuckTabId === id || this.loadLimitPassed(id)) return this.showLoadError(id);
    this.restartStuckTimer(STUCK_PROMPT_MS - (this.host.clock.now() - (this.loadStartedAt.get(id) ?? this.host.clock.now())));
    this.publish();
  }

  private loadLimitPassed(id: string): boolean {
    return this.host.clock.now() - (this.loadStartedAt.get(id) ?? -Infinity) >= STUCK_PROMPT_MS;
  }

  private showLoadError(id: string): void {
    this.clearStuckTimer();
    if (this.stuckTabId === id) this.stuckTabId = null;
    this.host.log(`load-failed[${id}]: showing the error state (${this.loadErrors.get(id) ?? ""})`);
    this.failed.add(id);
    this.publish();
  }

  noteTitleAnnounced(id: string): void {
    this.titleAt.set(id, this.host.clock.now());
    if (this.reveals.has(id)) this.reveal(id);
  }

  setQuietLoad(id: string, quiet: boolean): void {
    if (quiet) this.quietLoad.add(id);
    else this.quietLoad.delete(id);
    this.publish();
  }

  armLoadFallback(id: string): void {
    this.cancelLoadFallback(id);
    this.fallbacks.set(
      id,
      this.host.clock.setTimeout(() => {
        this.fallbacks.delete(id);
        if (!this.loaded.has(id) && !this.loadErrors.has(id)) this.reveal(id);
      }, LOAD_FALLBACK_MS),
    );
  }

  cancelLoadFallback(id: string): void {
    const timer = this.fallbacks.get(id);
    if (timer !== undefined) this.host.clock.clearTimeout(timer);
    this.fallbacks.delete(id);
  }

  // After a navigation: wait for its load to start, else reveal or retry natively.
  beginNavigationReveal(id: string, retry: boolean): void {
    this.loadStarted.delete(id);
    if (retry) this.bufferedNavigations.add(id);
    const existing = this.reveals.get(id);
    if (existing !== undefined) this.host.clock.clearTimeout(existing);
    this.reveals.set(
      id,
      this.host.clock.setTimeout(() => {
        this.reveals.delete(id);
        if (this.loadStarted.has(id)) return;
        if (retry) {
          this.host.log(`presentation[${id}]: navigation-never-started`);
          this.host.retryNavigation(id);
        } else this.reveal(id);
      }, NAVIGATION_REVEAL_MS),
    );
  }

  bufferedNavigationPending(id: string): boolean {
    return this.bufferedNavigations.has(id);
  }

  reveal(id: string): void {
    this.cancelLoadFallback(id);
    const pending = this.reveals.get(id);
    if (pending !== undefined) this.host.clock.clearTimeout(pending);
    this.reveals.delete(id);
    const firstReveal = !this.loaded.has(id);
    this.loaded.add(id);
    this.fadingOut.add(id);
    if (this.stuckTabId === id) this.stuckTabId = null;
    if (id === this.host.activeTabId()) this.clearStuckTimer();
    if (firstReveal) this.host.productReady(id);
    this.publish();
    const titleAge = this.host.clock.now() - (this.titleAt.get(id) ?? -Infinity);
    const delay = Math.max(FADE_OUT_MS, TITLE_HOLD_MS - titleAge);
    this.host.clock.setTimeout(() => {
      this.fadingOut.delete(id);
      this.titlePending.delete(id);
      this.publish();
    }, delay);
  }

  noteActiveTabChanged(id: string): void {
    this.stuckTabId = null;
    if (this.loaded.has(id)) this.clearStuckTimer();
    else if (this.loadErrors.has(id) && this.loadLimitPassed(id)) return this.showLoadError(id);
    else this.restartStuckTimer();
    this.publish();
  }

  noteRecoveryExhausted(id: string): void {
    this.failed.add(id);
    this.host.capture("desktop_tab_recovery_exhausted", { tab: id === this.host.activeTabId() ? "active" : "background" });
    this.publish();
  }

  clearRecoveryFailure(id: string): void {
    this.failed.delete(id);
    this.publish();
  }

  forget(id: string): void {
    this.cancelLoadFallback(id);
    for (const set of [this.loaded, this.titlePending, this.fadingOut, this.quietLoad, this.failed, this.loadStarted, this.bufferedNavigations]) set.delete(id);
    this.loadErrors.delete(id);
    this.loadStartedAt.delete(id);
    if (this.stuckTabId === id) this.stuckTabId = null;
    this.publish();
  }

  private clearStuckTimer(): void {
    if (this.stuckTimer !== undefined) this.host.clock.clearTimeout(this.stuckTimer);
    this.stuckTimer = undefined;
  }

  private restartStuckTimer(delay = STUCK_PROMPT_MS): void {
    this.clearStuckTimer();
    const id = this.host.activeTabId();
    this.stuckSince = this.host.clock.now() - (STUCK_PROMPT_MS - delay);
    this.stuckTimer = this.host.clock.setTimeout(() => {
      this.stuckTimer = undefined;
      if (this.loaded.has(id) || id !== this.host.activeTabId()) return;
      if (this.loadErrors.has(id)) return this.showLoadError(id);
      const ms = this.host.clock.now() - this.stuckSince;
      this.host.log(`load-stuck[${id}]: loader still visible after ${ms}ms`);
      this.host.capture("desktop_tab_load_stuck", { elapsed_ms: ms });
      this.stuckTabId = id;
      this.publish();
    }, delay);
  }
}
