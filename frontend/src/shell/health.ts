// The tab health checker: probe sweeps, the retry ladder, recovery, product boot and
// module failures, and warm-up paced by four load slots. All timing goes through the
// injected clock so the machine runs the same under fake timers.

import { blankShape, isAlive, readBootTimeout, readModuleFailure, readProbeAnswer, type ProbeAnswer } from "./healthReports";

export const LOAD_SLOTS = 4;
export const SLOT_HOLD_MS = 15_000;
export const MIN_WARMUP_WAIT_MS = 500;
export const HOT_DYNAMIC_TABS = 3;
export const ANSWER_WINDOW_MS = 2_500;
export const WAKE_ANSWER_WINDOW_MS = 6_000;
export const BROAD_DEBOUNCE_MS = 10_000;
export const RECENT_LOAD_GRACE_MS = 10_000;
export const RELOAD_GRACE_MS = 10_000;
export const WAKE_RECHECK_VISIBLE_MS = 1_000;
export const WAKE_RECHECK_BACKGROUND_MS = 4_000;
export const BUSY_RETRY_MS = 250;
export const POST_LOAD_PROBE_MS = 5_000;
export const POST_LOAD_SPACING_MS = 60_000;
export const LADDER_MS = [20_000, 40_000, 90_000, 180_000, 300_000] as const;
export const SKIPPED_SWEEP_MS = 15_000;
export const MODULE_WINDOW_MS = 30_000;
export const MODULE_FALLBACK_MS = 3_000;
export const POST_REPLACEMENT_RETRY_MS = 5_000;
export const MODULE_QUIET_LANE_MS = 3_000;
export const BLANK_TAB_ANALYTICS_LIMIT = 3;
export const MODULE_REPORT_LIMIT = 3;

export interface Clock {
  now(): number;
  setTimeout(callback: () => void, ms: number): number;
  clearTimeout(id: number): void;
}

export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
  clearTimeout: (id) => window.clearTimeout(id),
};

// A clock whose pending timers can all be cancelled at once: what a shell strip and its
// parts arm dies with the strip, so none fires into the page that follows it.
export function ownedClock(base: Clock): Clock & { cancelAll(): void } {
  const pending = new Set<number>();
  return {
    now: () => base.now(),
    setTimeout: (callback, ms) => {
      const id = base.setTimeout(() => {
        pending.delete(id);
        callback();
      }, ms);
      pending.add(id);
      return id;
    },
    clearTimeout: (id) => {
      pending.delete(id);
      base.clearTimeout(id);
    },
    cancelAll: () => {
      for (const id of pending) base.clearTimeout(id);
      pending.clear();
    },
  };
}

export interface ProbeResult {
  failures: { label: string; outcome: string }[];
  probed: string[];
  unhealthy: string[];
}

export interface HealthHost {
  clock: Clock;
  runtime(): boolean;
  hasWebview(id: string): boolean;
  webviewIds(): string[];
  stripIds(): string[];
  // Fixed tabs, the active tab and dynamic tabs activated within 12 hours.
  residentIds(): ReadonlySet<string>;
  activeTabId(): string;
  // Activation history, newest first.
  recentTabIds(): string[];
  isFixed(id: string): boolean;
  routeKind(id: string): string;
  preloadEnabled(): boolean;
  contentObscured(): boolean;
  createTab(id: string, options: { quiet: boolean; deferFallback: boolean }): void;
  reloadTab(id: string, options: { quiet: boolean; fromOrigin: boolean }): void;
  recreateTab(id: string, options: { quiet: boolean; reason: string }): void;
  probe(labels: string[], nonce: number): Promise<unknown>;
  reportBlankTab(shape: string, diagnostics: string): void;
  reportModuleFailure(report: Record<string, unknown>, tags: Record<string, string>): void;
  showFailure(id: string): void;
  log(line: string): void;
  capture(event: string, properties: Record<string, unknown>): void;
}

const WAKE = new Set(["window-focused", "system-resumed"]);
const REARMING = new Set(["system-resumed", "connectivity-recovered"]);

interface TabHealth {
  loadStartedAt?: number;
  stale?: boolean;
  fromOrigin?: boolean;
  warmed?: boolean;
  painted?: boolean;
  lastLoadEvent?: number;
  lastReloadRequest?: number;
  reloadAwaitingStart?: boolean;
  postLoadTimer?: number;
  lastPostLoadProbe?: number;
  replacedAfterBootTimeout?: boolean;
  abandoned?: boolean;
  moduleFailures: number[];
  replacedAfterModuleFailureAt?: number;
  postReplacementRetryUsed?: boolean;
  documentGeneration: number;
  wakeRecheck?: number;
  moduleFallback?: number;
  // The recovery begun for the last module failure, until its outcome is known.
  moduleRecovery?: { startedAt: number; recovery: string };
  loadStallReported?: boolean;
}

const MODULE_RECOVERY_LATENCY_CAP_MS = 60_000;
const LOAD_STALL_AGE_MS = 20_000;

interface Sweep {
  nonce: number;
  reason: string;
  broad: boolean;
  pending: Set<string>;
  unhealthy: Set<string>;
  answers: Map<string, ProbeAnswer>;
  outcomes: Map<string, string>;
  timer?: number;
  finish: () => void;
}

export interface SweepOptions {
  only?: string;
  verified?: boolean;
  rearmsRecovery?: boolean;
}

export type Decision = "clean" | "skipped" | "unhealthy" | "probe-error";

export class HealthChecker {
  private tabs = new Map<string, TabHealth>();
  private sweepRunning: Sweep | null = null;
  private nonce = 0;
  private lastBroadSweep = -Infinity;
  private rung = 0;
  private ladderTimer: number | undefined;
  private episode: { trigger: string; unhealthy: Set<string>; mostUnhealthy: number } | null = null;
  private quietLaneEnd = -Infinity;
  private blankReports = 0;
  private moduleReports = 0;
  private warmupTimer: number | undefined;
  private warmupStatus = "";

  constructor(private readonly host: HealthHost) {}

  private state(id: string): TabHealth {
    let entry = this.tabs.get(id);
    if (!entry) {
      entry = { moduleFailures: [], documentGeneration: 0 };
      this.tabs.set(id, entry);
    }
    return entry;
  }

  private now(): number {
    return this.host.clock.now();
  }

  // ---- sweeps ------------------------------------------------------------------

  sweep(reason: string, options: SweepOptions = {}): Promise<Decision | null> {
    const wake = WAKE.has(reason);
    const broad = options.only === undefined;
    const skip = (why: string): Promise<null> => {
      if (wake) this.host.log(`health-check[${reason}]: skipped, ${why}`);
      return Promise.resolve(null);
    };
    if (!this.host.runtime()) return skip("no runtime");
    if (this.sweepRunning) return skip("a sweep is running");
    if (broad && this.now() - this.lastBroadSweep < BROAD_DEBOUNCE_MS) return skip("a broad sweep ran recently");
    if (options.rearmsRecovery ?? REARMING.has(reason)) for (const id of this.tabs.keys()) this.rearm(id);

    let candidates: string[];
    if (!broad) {
      candidates = this.host.hasWebview(options.only!) ? [options.only!] : [];
    } else {
      const strip = new Set(this.host.stripIds());
      const resident = this.host.residentIds();
      candidates = this.host.webviewIds().filter((id) => !strip.has(id) || resident.has(id));
    }
    const now = this.now();
    candidates = candidates.filter((id) => {
      const tab = this.state(id);
      if (tab.stale || tab.abandoned || tab.wakeRecheck !== undefined) return false;
      if (!broad) return true;
      const recentLoad = tab.lastLoadEvent !== undefined && now - tab.lastLoadEvent < RECENT_LOAD_GRACE_MS;
      const recentReload = tab.lastReloadRequest !== undefined && now - tab.lastReloadRequest < RELOAD_GRACE_MS;
      return !recentLoad && !recentReload;
    });
    if (candidates.length === 0) return skip("nothing to probe");
    if (broad) this.lastBroadSweep = now;

    this.nonce += 1;
    const nonce = this.nonce;
    this.host.log(`health-check[${reason}]: probing ${candidates.length} tab(s) nonce=${nonce}`);
    return new Promise<Decision>((resolve) => {
      const sweep: Sweep = {
        nonce,
        reason,
        broad,
        pending: new Set(candidates),
        unhealthy: new Set(),
        answers: new Map(),
        outcomes: new Map(),
        finish: () => undefined,
      };
      let settled = false;
      sweep.finish = () => {
        if (settled) return;
        settled = true;
        if (sweep.timer !== undefined) this.host.clock.clearTimeout(sweep.timer);
        this.sweepRunning = null;
        resolve(this.settle(sweep, options));
      };
      this.sweepRunning = sweep;
      sweep.timer = this.host.clock.setTimeout(sweep.finish, wake ? WAKE_ANSWER_WINDOW_MS : ANSWER_WINDOW_MS);
      this.host.probe(candidates, nonce).then(
        (value) => {
          const result = readProbeResult(value);
          const probed = new Set(result.probed);
          for (const failure of result.failures) sweep.outcomes.set(failure.label, failure.outcome);
          for (const id of [...sweep.pending]) {
            if (result.unhealthy.includes(id) || !probed.has(id)) {
              sweep.pending.delete(id);
              sweep.unhealthy.add(id);
            }
          }
          if (sweep.pending.size === 0) sweep.finish();
        },
        (error: unknown) => {
          if (settled) return;
          settled = true;
          if (sweep.timer !== undefined) this.host.clock.clearTimeout(sweep.timer);
          this.sweepRunning = null;
          this.host.log(`health-check[${reason}]: probe failed (${error instanceof Error ? error.message : String(error)})`);
          resolve(this.decide("probe-error", sweep, options));
        },
      );
    });
  }

  noteAnswer(id: string, payload: unknown): void {
    const sweep = this.sweepRunning;
    const answer = readProbeAnswer(payload);
    if (!sweep || !answer || answer.nonce !== sweep.nonce || !sweep.pending.has(id)) return;
    this.noteLoadStall(id, answer);
    sweep.pending.delete(id);
    sweep.answers.set(id, answer);
    if (!isAlive(answer)) sweep.unhealthy.add(id);
    if (sweep.pending.size === 0) sweep.finish();
  }

  // A rendered page whose document is complete but whose load event never came: told once.
  private noteLoadStall(id: string, answer: ProbeAnswer): void {
    const tab = this.state(id);
    const rendered = answer.appRendered === true || (answer.fcp !== undefined && answer.fcp !== null);
    if (tab.loadStallReported || !rendered || answer.ready !== "complete" || answer.loaded !== false || (answer.age ?? 0) < LOAD_STALL_AGE_MS) return;
    tab.loadStallReported = true;
    const resources = answer.diagnostics?.resources as Record<string, unknown> | undefined;
    this.host.capture("desktop_tab_load_event_stalled", {
      route_kind: this.host.routeKind(id),
      pending_stylesheets: typeof resources?.pendingStylesheetCount === "number" ? resources.pendingStylesheetCount : null,
      unfinished_scripts: typeof resources?.unfinishedScriptCount === "number" ? resources.unfinishedScriptCount : null,
    });
  }

  // The outcome of the recovery begun after a module failure, once known.
  private settleModuleRecovery(id: string, outcome: "product-ready" | "boot-timeout" | "failed-again"): void {
    const tab = this.tabs.get(id);
    const pending = tab?.moduleRecovery;
    if (!tab || !pending) return;
    tab.moduleRecovery = undefined;
    const latency = Math.min(MODULE_RECOVERY_LATENCY_CAP_MS, Math.max(0, Math.floor(this.now() - pending.startedAt)));
    this.host.capture("desktop_product_module_recovery_outcome", { outcome, recovery: pending.recovery, latency_ms: latency });
  }

  // An episode whose condemned tabs were all given up on has nothing left to verify.
  private endIfAllAbandoned(): void {
    if (!this.episode || this.episode.unhealthy.size === 0) return;
    if (![...this.episode.unhealthy].every((id) => !this.host.hasWebview(id) || this.state(id).abandoned)) return;
    this.host.log("health-check: ending verification, every condemned tab was abandoned");
    if (this.ladderTimer !== undefined) this.host.clock.clearTimeout(this.ladderTimer);
    this.ladderTimer = undefined;
    this.endEpisode("abandoned");
  }

  private settle(sweep: Sweep, options: SweepOptions): Decision {
    const unhealthy = [...sweep.unhealthy, ...sweep.pending];
    if (unhealthy.length === 0) {
      this.host.log(`health-check[${sweep.reason}]: every tab answered`);
      const unverified = this.episode !== null && [...this.episode.unhealthy].some((id) => this.host.hasWebview(id) && !this.state(id).abandoned);
      return this.decide(sweep.broad && unverified && !options.verified ? "skipped" : "clean", sweep, options);
    }
    const rank = (id: string) => {
      const shape = blankShape(sweep.answers.get(id) ?? null);
      return shape === "unclassified" || shape === "no-answer" ? 1 : 0;
    };
    unhealthy.sort((a, b) => rank(a) - rank(b));
    const wake = WAKE.has(sweep.reason);
    for (const id of unhealthy) {
      const answer = sweep.answers.get(id) ?? null;
      const shape = blankShape(answer);
      this.host.log(`health-check[${sweep.reason}]: ${id} blank as ${shape}`);
      if (!wake || !sweep.broad) this.sendBlankReport(id, shape, sweep, answer);
    }
    if (sweep.broad) {
      if (!this.episode) this.episode = { trigger: sweep.reason, unhealthy: new Set(), mostUnhealthy: 0 };
      for (const id of unhealthy) this.episode.unhealthy.add(id);
      this.episode.mostUnhealthy = Math.max(this.episode.mostUnhealthy, unhealthy.length);
      this.host.capture("desktop_tab_health_episode", { outcome: "detected", trigger: this.episode.trigger, unhealthy: unhealthy.length });
      const deferBackground = wake || sweep.reason === "tab-activated";
      this.recover(unhealthy, sweep.reason, { deferBackground, endsLadder: this.rung >= LADDER_MS.length - 1 });
      return this.decide("unhealthy", sweep, options);
    }
    this.recover(unhealthy, sweep.reason, {});
    return "unhealthy";
  }

  private sendBlankReport(id: string, shape: string, sweep: Sweep, answer: ProbeAnswer | null): void {
    const tab = this.state(id);
    const now = this.now();
    const strip = this.host.stripIds();
    const active = this.host.activeTabId();
    const residency = !strip.includes(id) ? "buffer" : id === active ? "active" : this.host.residentIds().has(id) ? "hot-background" : "cold-background";
    const diagnostics: Record<string, unknown> = {
      reason: sweep.reason,
      probe_nonce: sweep.nonce,
      probe_ordinal: sweep.nonce,
      route_kind: strip.includes(id) ? this.host.routeKind(id) : "buffer",
      residency,
      wake_confirmation: sweep.reason.endsWith("-recheck"),
      answered: answer !== null,
      probe_outcome: answer !== null ? "answered" : (sweep.outcomes.get(id) ?? "answer-timeout"),
      product_ready_seen: tab.painted === true,
      load_in_flight: tab.loadStartedAt !== undefined,
      strip_tab_count: strip.length,
      resident_webview_count: this.host.webviewIds().length,
      page_loads_in_flight: this.loadsInFlight().length,
      preload_enabled: this.host.preloadEnabled(),
      retry_rung: this.rung,
      report: answer,
    };
    if (tab.lastLoadEvent !== undefined) diagnostics.ms_since_load_event = now - tab.lastLoadEvent;
    if (tab.loadStartedAt !== undefined) diagnostics.ms_since_load_started = now - tab.loadStartedAt;
    this.host.reportBlankTab(shape, JSON.stringify(diagnostics));
    if (this.blankReports < BLANK_TAB_ANALYTICS_LIMIT) {
      this.blankReports += 1;
      const trigger = sweep.reason.replace(/^health-retry-\d+/, "health-retry").slice(0, 64);
      this.host.capture("desktop_blank_tab", { shape, trigger, answered: answer !== null });
    }
  }

  // ---- retry ladder ------------------------------------------------------------

  private decide(outcome: Decision, sweep: Sweep, options: SweepOptions): Decision {
    if (!sweep.broad && !options.verified) return outcome;
    if (this.ladderTimer !== undefined) this.host.clock.clearTimeout(this.ladderTimer);
    this.ladderTimer = undefined;
    if (outcome === "clean") {
      this.endEpisode("recovered");
      return outcome;
    }
    if (outcome === "skipped") {
      this.schedule(SKIPPED_SWEEP_MS, this.rung);
      return outcome;
    }
    if (this.rung >= LADDER_MS.length) {
      this.endEpisode("exhausted");
      const active = this.host.activeTabId();
      const tab = this.state(active);
      if (this.episode === null && sweep.unhealthy.has(active) && this.host.hasWebview(active) && !tab.painted) {
        tab.abandoned = true;
        this.host.showFailure(active);
      }
      return outcome;
    }
    const delay = LADDER_MS[this.rung]!;
    this.rung += 1;
    this.schedule(delay, this.rung);
    return outcome;
  }

  private schedule(delay: number, rung: number): void {
    this.ladderTimer = this.host.clock.setTimeout(() => {
      this.ladderTimer = undefined;
      const reason = `health-retry-${rung}`;
      if (this.sweepRunning) {
        this.schedule(BUSY_RETRY_MS, rung);
        return;
      }
      // A ladder step always probes: the debounce guards against triggers, not itself.
      this.lastBroadSweep = -Infinity;
      void this.sweep(reason, { verified: true, rearmsRecovery: false });
    }, delay);
  }

  private endEpisode(outcome: "recovered" | "exhausted" | "abandoned"): void {
    if (this.episode) this.host.capture("desktop_tab_health_episode", { outcome, trigger: this.episode.trigger, unhealthy: this.episode.mostUnhealthy });
    this.episode = null;
    this.rung = 0;
  }

  ladderRung(): number {
    return this.rung;
  }

  // ---- recovery ----------------------------------------------------------------

  recover(ids: readonly string[], reason: string, options: { fromOrigin?: boolean; deferBackground?: boolean; endsLadder?: boolean }): void {
    const active = this.host.activeTabId();
    let activeCount = 0;
    let background = 0;
    for (const id of ids) {
      if (!this.host.hasWebview(id)) continue;
      const tab = this.state(id);
      if (tab.abandoned) {
        this.host.log(`recovery[${id}]: abandoned, skipped`);
        continue;
      }
      if (options.deferBackground) {
        if (tab.wakeRecheck !== undefined) continue;
        const delay = id === active ? WAKE_RECHECK_VISIBLE_MS : WAKE_RECHECK_BACKGROUND_MS;
        tab.wakeRecheck = this.host.clock.setTimeout(() => this.runRecheck(id, reason), delay);
        continue;
      }
      const now = this.now();
      if (reason === "product-boot-timeout") {
        if (tab.replacedAfterBootTimeout) {
          this.exhaust(id, "boot timeout after a replacement");
          continue;
        }
        if (tab.lastReloadRequest !== undefined && now - tab.lastReloadRequest >= RELOAD_GRACE_MS) {
          tab.replacedAfterBootTimeout = true;
          this.host.recreateTab(id, { quiet: id !== active, reason });
          if (id === active) activeCount += 1;
          else background += 1;
          continue;
        }
      }
      if (id === active) {
        const neverStarted = tab.reloadAwaitingStart === true && tab.lastReloadRequest !== undefined && now - tab.lastReloadRequest > RELOAD_GRACE_MS;
        if (neverStarted) {
          if (options.endsLadder) {
            tab.abandoned = true;
            this.host.showFailure(id);
          } else this.host.recreateTab(id, { quiet: false, reason: "reload-never-started" });
        } else this.reload(id, { quiet: false, fromOrigin: options.fromOrigin === true });
        activeCount += 1;
      } else {
        tab.stale = true;
        if (options.fromOrigin) tab.fromOrigin = true;
        background += 1;
      }
    }
    if (activeCount + background > 0)
      this.host.capture("desktop_tab_health_recovery", { reason, count: activeCount + background, active: activeCount, background });
    this.drainWarmup();
  }

  private runRecheck(id: string, reason: string): void {
    const tab = this.state(id);
    if (this.sweepRunning) {
      tab.wakeRecheck = this.host.clock.setTimeout(() => this.runRecheck(id, reason), BUSY_RETRY_MS);
      return;
    }
    tab.wakeRecheck = undefined;
    void this.sweep(`${reason}-recheck`, { only: id });
  }

  private exhaust(id: string, why: string): void {
    const tab = this.state(id);
    tab.abandoned = true;
    this.host.log(`recovery[${id}]: automatic recovery exhausted (${why})`);
    this.host.capture("desktop_tab_recovery_abandoned", { reason: why, route_kind: this.host.routeKind(id) });
    if (id === this.host.activeTabId()) this.host.showFailure(id);
    this.endIfAllAbandoned();
  }

  private reload(id: string, options: { quiet: boolean; fromOrigin: boolean }): void {
    this.noteReloadRequested(id);
    this.host.reloadTab(id, options);
  }

  // Activation runs a pending recheck at once and re-arms automatic recovery.
  noteTabActivated(id: string): void {
    const tab = this.state(id);
    this.rearm(id);
    if (tab.wakeRecheck !== undefined) {
      this.host.clock.clearTimeout(tab.wakeRecheck);
      tab.wakeRecheck = undefined;
      void this.sweep("tab-activated-recheck", { only: id });
    }
  }

  private rearm(id: string): void {
    const tab = this.state(id);
    if (tab.abandoned || tab.replacedAfterBootTimeout || tab.replacedAfterModuleFailureAt !== undefined) {
      this.host.log(`recovery[${id}]: re-arming automatic recovery`);
    }
    tab.abandoned = false;
    tab.replacedAfterBootTimeout = false;
    tab.replacedAfterModuleFailureAt = undefined;
    tab.postReplacementRetryUsed = false;
    tab.moduleFailures = [];
  }

  abandon(id: string, reason: string): void {
    this.state(id).abandoned = true;
    this.host.log(`recovery[${id}]: native side gave up (${reason}); not reloading`);
    this.host.capture("desktop_tab_recovery_abandoned", { reason, route_kind: this.host.routeKind(id) });
    this.endIfAllAbandoned();
  }

  markStale(id: string, fromOrigin = false): void {
    const tab = this.state(id);
    tab.stale = true;
    if (fromOrigin) tab.fromOrigin = true;
  }

  // Whether the tab must reload when it becomes active; clears the mark.
  consumeStale(id: string): { stale: boolean; fromOrigin: boolean } {
    const tab = this.state(id);
    const result = { stale: tab.stale === true, fromOrigin: tab.fromOrigin === true };
    tab.stale = false;
    tab.fromOrigin = false;
    return result;
  }

  isAbandoned(id: string): boolean {
    return this.state(id).abandoned === true;
  }

  retryFailed(id: string): void {
    this.rearm(id);
    this.reload(id, { quiet: false, fromOrigin: true });
  }

  forget(id: string): void {
    const tab = this.tabs.get(id);
    if (!tab) return;
    for (const timer of [tab.postLoadTimer, tab.wakeRecheck, tab.moduleFallback]) if (timer !== undefined) this.host.clock.clearTimeout(timer);
    this.tabs.delete(id);
  }

  // ---- product reports ---------------------------------------------------------

  noteBootTimeout(id: string, payload: unknown): void {
    const report = readBootTimeout(payload);
    if (!report || !this.host.hasWebview(id)) return;
    this.settleModuleRecovery(id, "boot-timeout");
    if (this.state(id).painted) return;
    this.host.log(`product-boot-timeout[${id}]: stage=${report.stage} ready=${report.ready} age_ms=${report.ageMs} mounted=${report.mounted}`);
    this.host.capture("desktop_product_boot_timeout", { ...report, route_kind: this.host.routeKind(id) });
    this.recover([id], "product-boot-timeout", {});
  }

  noteModuleFailure(id: string, payload: unknown): void {
    const report = readModuleFailure(payload);
    if (!report || !this.host.hasWebview(id)) return;
    this.settleModuleRecovery(id, "failed-again");
    const tab = this.state(id);
    const now = this.now();
    this.quietLaneEnd = now + MODULE_QUIET_LANE_MS;
    tab.moduleFailures = tab.moduleFailures.filter((time) => now - time < MODULE_WINDOW_MS);
    const active = id === this.host.activeTabId();
    let recovery: string;
    if (tab.replacedAfterModuleFailureAt !== undefined && now - tab.replacedAfterModuleFailureAt < MODULE_WINDOW_MS) {
      if (!tab.postReplacementRetryUsed) {
        tab.postReplacementRetryUsed = true;
        recovery = "post-replacement-retry";
        const generation = tab.documentGeneration;
        this.host.clock.setTimeout(() => {
          if (this.state(id).documentGeneration === generation) this.recoverOnce(id, "product-module-post-recreate");
        }, POST_REPLACEMENT_RETRY_MS);
      } else {
        recovery = "exhausted";
        this.exhaust(id, "module failures after a replacement");
        this.host.capture("desktop_tab_recovery_exhausted", { reason: "product-module-failure", route_kind: this.host.routeKind(id) });
      }
    } else {
      tab.moduleFailures.push(now);
      if (tab.moduleFailures.length >= 3) {
        recovery = "replace";
        tab.moduleFailures = [];
        tab.replacedAfterModuleFailureAt = now;
        if (tab.moduleFallback !== undefined) this.host.clock.clearTimeout(tab.moduleFallback);
        tab.moduleFallback = undefined;
        this.host.recreateTab(id, { quiet: !active, reason: "product-module-failure" });
      } else if (report.owner === "shell") {
        recovery = "reload";
        this.reload(id, { quiet: !active, fromOrigin: report.engine === "webkit" });
      } else {
        recovery = "product-reload";
        const generation = tab.documentGeneration;
        if (tab.moduleFallback !== undefined) this.host.clock.clearTimeout(tab.moduleFallback);
        tab.moduleFallback = this.host.clock.setTimeout(() => {
          tab.moduleFallback = undefined;
          if (this.state(id).documentGeneration === generation) this.reload(id, { quiet: !active, fromOrigin: false });
        }, MODULE_FALLBACK_MS);
      }
    }
    const residency = active ? "active" : "background";
    if (this.moduleReports < MODULE_REPORT_LIMIT) {
      this.moduleReports += 1;
      this.host.reportModuleFailure(report as unknown as Record<string, unknown>, {
        "product_module.kind": report.kind,
        "product_module.cause": report.cause,
        "product_module.route_kind": this.host.routeKind(id),
        "product_module.residency": residency,
        "product_module.owner": report.owner,
        "product_module.navigation": report.navigation,
        "product_module.engine": report.engine,
        "product_module.preload_guard": report.modulePreloadGuard,
        "product_module.parser_preload_target": String(report.parserModulePreloadTarget),
        "product_module.recovery": recovery,
      });
    }
    this.host.capture("desktop_product_module_failure", { kind: report.kind, cause: report.cause, owner: report.owner, recovery });
    if (recovery !== "exhausted") tab.moduleRecovery = { startedAt: now, recovery };
  }

  private recoverOnce(id: string, reason: string): void {
    const active = id === this.host.activeTabId();
    if (active) this.reload(id, { quiet: false, fromOrigin: true });
    else this.markStale(id, true);
    this.host.log(`recovery[${id}]: ${reason}`);
  }

  // ---- loads and warm-up -------------------------------------------------------

  noteLoadStarted(id: string, countsAsLoadEvent = true): void {
    const tab = this.state(id);
    const now = this.now();
    tab.documentGeneration += 1;
    tab.painted = false;
    tab.loadStartedAt = now;
    tab.reloadAwaitingStart = false;
    if (countsAsLoadEvent) tab.lastLoadEvent = now;
  }

  // A load that brought no page: its slot frees, and there is no document to probe.
  noteLoadFailed(id: string): void {
    const tab = this.state(id);
    tab.loadStartedAt = undefined;
    tab.lastLoadEvent = this.now();
  }

  noteLoadFinished(id: string, painted: boolean): void {
    const tab = this.state(id);
    const now = this.now();
    tab.loadStartedAt = undefined;
    tab.lastLoadEvent = now;
    tab.warmed = true;
    if (painted) {
      tab.painted = true;
      this.settleModuleRecovery(id, "product-ready");
    }
    else if (tab.postLoadTimer === undefined && (tab.lastPostLoadProbe === undefined || now - tab.lastPostLoadProbe >= POST_LOAD_SPACING_MS)) {
      const probe = () => {
        if (this.sweepRunning) {
          tab.postLoadTimer = this.host.clock.setTimeout(probe, BUSY_RETRY_MS);
          return;
        }
        tab.postLoadTimer = undefined;
        tab.lastPostLoadProbe = this.now();
        if (!this.state(id).painted) void this.sweep("post-load", { only: id });
      };
      tab.postLoadTimer = this.host.clock.setTimeout(probe, POST_LOAD_PROBE_MS);
    }
    // A tab that paints during a sweep leaves it.
    if (painted && this.sweepRunning?.pending.delete(id) && this.sweepRunning.pending.size === 0) this.sweepRunning.finish();
    if (this.now() >= this.quietLaneEnd) this.drainWarmup();
  }

  noteReloadRequested(id: string): void {
    const tab = this.state(id);
    tab.lastReloadRequest = this.now();
    tab.reloadAwaitingStart = true;
  }

  private loadsInFlight(): string[] {
    const now = this.now();
    return [...this.tabs.entries()]
      .filter(([, tab]) => tab.loadStartedAt !== undefined && now - tab.loadStartedAt < SLOT_HOLD_MS)
      .sort((a, b) => a[1].loadStartedAt! - b[1].loadStartedAt!)
      .map(([id]) => id);
  }

  freeSlots(): number {
    return Math.max(0, LOAD_SLOTS - this.loadsInFlight().length);
  }

  // The order in which background tabs are warmed: dynamic tabs, then home, then the
  // other fixed tabs; within a group by recency, then by strip position.
  warmupCandidates(): string[] {
    const strip = this.host.stripIds();
    const recent = this.host.recentTabIds();
    const resident = this.host.residentIds();
    const dynamic = recent.filter((id) => strip.includes(id) && !this.host.isFixed(id) && resident.has(id)).slice(0, HOT_DYNAMIC_TABS);
    const active = this.host.activeTabId();
    const ids = [...new Set([active, ...strip.filter((id) => this.host.isFixed(id)), ...dynamic])].filter((id) => strip.includes(id));
    const group = (id: string) => (!this.host.isFixed(id) ? 0 : id === "home" ? 1 : 2);
    const recency = (id: string) => {
      const index = recent.indexOf(id);
      return index < 0 ? Number.MAX_SAFE_INTEGER : index;
    };
    return ids.sort((a, b) => group(a) - group(b) || recency(a) - recency(b) || strip.indexOf(a) - strip.indexOf(b));
  }

  drainWarmup(): void {
    if (this.now() < this.quietLaneEnd || !this.host.preloadEnabled() || this.host.contentObscured() || !this.host.runtime()) return;
    const active = this.host.activeTabId();
    for (const id of this.warmupCandidates()) {
      if (id === active) continue;
      const tab = this.state(id);
      const needsCreate = !tab.warmed && !this.host.hasWebview(id);
      const needsReload = this.host.hasWebview(id) && tab.stale === true;
      if (!needsCreate && !needsReload) continue;
      if (this.freeSlots() === 0) {
        const inFlight = this.loadsInFlight();
        const status = `warmup: waiting reason=no-slots next=${id} in-flight=${inFlight.join(",")}`;
        if (status !== this.warmupStatus) this.host.log(status);
        this.warmupStatus = status;
        const oldest = this.tabs.get(inFlight[0]!)?.loadStartedAt ?? this.now();
        const wait = Math.max(MIN_WARMUP_WAIT_MS, oldest + SLOT_HOLD_MS - this.now());
        if (this.warmupTimer !== undefined) this.host.clock.clearTimeout(this.warmupTimer);
        this.warmupTimer = this.host.clock.setTimeout(() => {
          this.warmupTimer = undefined;
          this.drainWarmup();
        }, wait);
        return;
      }
      if (needsCreate) {
        tab.warmed = true;
        this.host.createTab(id, { quiet: true, deferFallback: true });
      } else {
        const fromOrigin = tab.fromOrigin === true;
        tab.stale = false;
        tab.fromOrigin = false;
        this.reload(id, { quiet: true, fromOrigin });
      }
      // The created or reloaded tab holds a slot until its load reports.
      this.state(id).loadStartedAt = this.now();
    }
  }
}

function readProbeResult(value: unknown): ProbeResult {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const strings = (list: unknown) => (Array.isArray(list) ? list.filter((entry): entry is string => typeof entry === "string") : []);
  const failures = Array.isArray(record.failures)
    ? record.failures.flatMap((entry: unknown) => {
        const item = entry as Record<string, unknown> | null;
        return item && typeof item.label === "string" && typeof item.outcome === "string" ? [{ label: item.label, outcome: item.outcome }] : [];
      })
    : [];
  const probedList = strings(record.probed);
  const unhealthy = [...strings(record.unhealthy), ...failures.map((failure) => failure.label)];
  return { failures, probed: probedList, unhealthy };
}
