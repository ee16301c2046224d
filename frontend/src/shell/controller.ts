// The shell window's tab strip at work: it owns the strip state and composes the parts
// that act on it: the tabs' webviews (tabWebviews.ts), their presentation and health, the
// account (account.ts), the product pages' events (webEvents.ts) and the menus (menus.ts).
// It answers the native side's tab events itself.

import { invoke, isRuntime, listen, errorText, emit, type UnlistenFn } from "../framework/transport";
import { webviewByLabel } from "../framework/plugins";
import { localeFromProductPath } from "../i18n/locales";
import { isMacPlatform, readItem, writeItem, StorageKey } from "../services/storage";
import { OpenRequestQueue, syncCreationUrl, syncFolderUrl, type OpenRequest } from "./openRequests";
import { WebviewCoordinator, contentBounds, type Bounds, type WindowMetrics } from "./coordinator";
import { HealthChecker, ownedClock, systemClock, type Clock } from "./health";
import { AccountTracker, type AccountSummary } from "./account";
import { PresentationTracker } from "./presentation";
import { TabWebviews } from "./tabWebviews";
import { ShellMenus } from "./menus";
import { handleWebEvent, type ChromeCommand, type WebEventHost } from "./webEvents";
import { hostAndPath, isProductUrl, isHttpUrl, routePath, parseUrl } from "./productUrl";
import { decideOpen } from "./routing";
import { routeKind } from "./routes";
import { PRODUCT_SHORTCUT_PATHS, ShortcutGate } from "./productShortcuts";
import { productOrigin } from "./productUrl";
import {
  activate,
  closeTabs,
  describeStrip,
  duplicate,
  findTab,
  homeUrl,
  isFixedId,
  isTabLabel,
  newTabId,
  newTabUrl,
  openTab,
  rename,
  reopen,
  reorder,
  restoreStrip,
  serializeStrip,
  setDocumentTitle,
  setUrl,
  IDLE_RELEASE_MS,
  type StripState,
} from "./tabs";
import { isObject } from "../services/isObject";

export const RELOAD_COOLDOWN_MS = 1_000;
export const BACK_REFRESH_MS = 400;
export const IDLE_CHECK_MS = 30 * 60 * 1000;
// The longest an open from outside waits for a confirmed session off the sign-in page.
export const OPEN_HOLD_MS = 30_000;

export interface ControllerDeps {
  log(line: string): void;
  report(operation: string, error: unknown, context?: Record<string, unknown>): void;
  capture(event: string, properties?: Record<string, unknown>): void;
  clock?: Clock;
  metrics?: () => WindowMetrics;
  identify?: (distinctId: string) => void;
  // The tabs were entered on the previous-session hint: opens from outside wait until
  // the session is confirmed (the account summary answers).
  sessionUnconfirmed?: boolean;
}

export interface ControllerView {
  strip: StripState;
  loaded: ReadonlySet<string>;
  titlePending: ReadonlySet<string>;
  failed: ReadonlySet<string>;
  loadErrors: ReadonlyMap<string, string>;
  stuckTabId: string | null;
  resident: ReadonlySet<string>;
  canGoBack: boolean;
  showNumbers: boolean;
  account: AccountSummary;
}

function defaultMetrics(): WindowMetrics {
  return {
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    devicePixelRatio: window.devicePixelRatio || 1,
    ownFrame: !isMacPlatform(),
  };
}

export class ShellController {
  private state: StripState;
  // Every timer of the strip and its parts: cancelled when the strip ends.
  private readonly clock: Clock & { cancelAll(): void };
  private readonly metrics: () => WindowMetrics;
  readonly coordinator: WebviewCoordinator;
  readonly health: HealthChecker;
  readonly presentation: PresentationTracker;
  private readonly tabWebviews: TabWebviews;
  // Set when the strip's view went (the session ended); nothing more is created.
  private disposed = false;
  private readonly startedAt: number;
  private readySent = false;
  private lastReload = new Map<string, number>();
  private canGoBack = false;
  private showNumbers = false;
  private modifierTimer: number | undefined;
  private listeners = new Set<() => void>();
  private unlisteners: UnlistenFn[] = [];
  private idleTimer: number | undefined;
  private view: ControllerView;
  private readonly account: AccountTracker;
  private readonly webEventHost: WebEventHost;
  private readonly menus: ShellMenus;
  private shortcuts: ShortcutGate;

  // `carried` is the strip of an earlier session of this page (see carriedStrip): a sign-out
  // wipes the stored copy, yet the strip lives as long as the page does.
  constructor(
    private readonly deps: ControllerDeps,
    home: string = homeUrl(),
    carried: string | null = null,
  ) {
    this.clock = ownedClock(deps.clock ?? systemClock);
    this.startedAt = this.clock.now();
    this.metrics = deps.metrics ?? defaultMetrics;
    const raw = carried ?? readItem(StorageKey.tabs);
    deps.log(`restore: raw=${raw ?? "<empty>"}`);
    this.state = restoreStrip(raw, home, this.clock.now());
    // Stored again at once, so a restart before the first change still finds the tabs.
    if (carried !== null) writeItem(StorageKey.tabs, serializeStrip(this.state));
    deps.log(describeStrip(this.state).replace(/oauth-login\?[^ |\]]*/, "oauth-login?<redacted>"));
    this.coordinator = new WebviewCoordinator({
      show: (label) => webviewByLabel(label).show(),
      hide: (label) => webviewByLabel(label).hide(),
      focus: (label) => webviewByLabel(label).setFocus(),
      setBounds: async (label, bounds) => {
        await invoke("set_managed_webview_bounds", { label, bounds });
      },
      report: (operation, error, context) => deps.report(operation, error, context),
    });
    this.tabWebviews = new TabWebviews({
      clock: this.clock,
      metrics: () => this.metrics(),
      strip: () => this.state,
      disposed: () => this.disposed,
      homeOnSignIn: () => this.homeOnSignIn(),
      changed: () => this.changed(false),
      coordinator: this.coordinator,
      presentation: () => this.presentation,
      health: () => this.health,
      call: (operation, promise) => this.call(operation, promise),
      log: deps.log,
      report: (operation, error, context) => deps.report(operation, error, context),
      capture: (event, properties) => deps.capture(event, properties),
    });
    this.presentation = new PresentationTracker({
      clock: this.clock,
      activeTabId: () => this.state.activeTabId,
      productReady: (id) => {
        if (!this.readySent) {
          this.readySent = true;
          deps.capture("desktop_app_ready", { route_kind: routeKind(findTab(this.state, id)?.url ?? ""), ms_since_start: Math.max(0, Math.floor(this.clock.now() - this.startedAt)) });
        }
        this.applyVisibility();
        if (id === this.state.activeTabId) this.tabWebviews.scheduleBuffer(0);
      },
      retryNavigation: (id) => {
        const tab = findTab(this.state, id);
        if (tab) this.tabWebviews.navigate(id, tab.url, { documentLoad: true, nativeLoad: true });
      },
      log: deps.log,
      capture: (event, properties) => deps.capture(event, properties),
    });
    this.health = new HealthChecker({
      clock: this.clock,
      runtime: isRuntime,
      hasWebview: (id) => this.tabWebviews.has(id),
      webviewIds: () => this.tabWebviews.ids(),
      stripIds: () => this.state.tabs.map((tab) => tab.id),
      residentIds: () => this.residentSet(),
      activeTabId: () => this.state.activeTabId,
      recentTabIds: () => [...this.state.history],
      isFixed: isFixedId,
      routeKind: (id) => routeKind(findTab(this.state, id)?.url ?? ""),
      preloadEnabled: () => readItem(StorageKey.preloadTabs) !== "false",
      contentObscured: () => this.tabWebviews.isObscured(),
      createTab: (id, options) => void this.tabWebviews.ensure(id, { focus: false, deferFallback: options.deferFallback }),
      reloadTab: (id, options) => void this.tabWebviews.reloadNative(id, options.fromOrigin),
      recreateTab: (id, options) => void this.tabWebviews.recreate(id, options.reason),
      probe: (labels, nonce) => invoke("probe_tab_webviews", { labels, nonce }),
      reportBlankTab: (shape, diagnostics) => this.call("webview.probe", invoke("report_blank_tab", { shape, diagnostics })),
      reportModuleFailure: (report, tags) => deps.report("product-module-failure", new Error("Product module load failed"), { level: "warning", report, tags }),
      showFailure: (id) => this.presentation.noteRecoveryExhausted(id),
      log: deps.log,
      capture: (event, properties) => deps.capture(event, properties),
    });
    this.account = new AccountTracker({
      clock: this.clock,
      log: deps.log,
      report: (operation, error) => deps.report(operation, error),
      identify: deps.identify,
      homeOnSignIn: () => this.homeOnSignIn(),
      disposed: () => this.disposed,
      changed: () => this.changed(false),
      confirmed: () => this.confirmSession(),
    });
    this.sessionConfirmed = deps.sessionUnconfirmed !== true;
    this.webEventHost = {
      strip: () => this.state,
      setState: (next) => this.setState(next),
      activateTab: (id) => this.activateTab(id),
      reloadTab: (id) => this.reloadTab(id),
      hasWebview: (id) => this.tabWebviews.has(id),
      productShortcut: (key) => this.productShortcut(key),
      toggleChrome: (command) => this.toggleChrome(command),
      health: this.health,
      account: this.account,
      serverError: (status) => this.onServerError?.(status),
      scale: (step) => this.onScale?.(step),
      relaunch: () => this.onRelaunch?.(),
      call: (operation, promise, consoleText) => this.call(operation, promise, consoleText),
      log: deps.log,
    };
    this.menus = new ShellMenus({
      strip: () => this.state,
      setState: (next) => this.setState(next),
      now: () => this.clock.now(),
      setMenuOpen: (open) => this.setMenuOpen(open),
      ignored: (tabId) => this.ignored(tabId),
      openUrl: (url, options) => this.openUrl(url, options),
      activateTab: (id) => this.activateTab(id),
      newTab: () => this.newTab(),
      closeTab: (id) => this.closeTab(id),
      reopenClosed: () => this.reopenClosed(),
      duplicateTab: (id, select) => this.duplicateTab(id, select),
      renameTab: (id, text) => this.renameTab(id, text),
      reloadTab: (id, options) => this.reloadTab(id, options),
      productShortcut: (key) => this.productShortcut(key),
      toggleChrome: (command) => this.toggleChrome(command),
      rename: (id) => this.renameRequest?.(id),
      refresh: () => this.changed(false),
      call: (operation, promise, consoleText) => this.call(operation, promise, consoleText),
      capture: (event, properties) => deps.capture(event, properties),
    });
    this.view = this.buildView();
    this.shortcuts = new ShortcutGate(() => this.clock.now());
  }

  isProductShortcut(key: string): boolean {
    return Object.hasOwn(PRODUCT_SHORTCUT_PATHS, key.toLowerCase());
  }

  // A product page from a shortcut letter: fixed sections activate their tab, others open
  // in a new tab with the active tab's current work.
  productShortcut(key: unknown): void {
    const path = this.shortcuts.path(key);
    if (path === null) return;
    this.openUrl(`${productOrigin()}${path}`, { sourceTabId: this.state.activeTabId });
  }

  // ---- observation -------------------------------------------------------------

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    const unsubscribe = this.presentation.subscribe(() => this.changed(false));
    return () => {
      this.listeners.delete(listener);
      unsubscribe();
    };
  }

  getView = (): ControllerView => this.view;

  private buildView(): ControllerView {
    const snapshot = this.presentation.snapshot();
    return {
      strip: this.state,
      loaded: snapshot.loaded,
      titlePending: snapshot.titlePending,
      failed: snapshot.failed,
      loadErrors: snapshot.loadErrors,
      stuckTabId: snapshot.stuckTabId,
      resident: new Set(this.tabWebviews.ids()),
      canGoBack: this.canGoBack,
      showNumbers: this.showNumbers,
      account: this.account.summary(),
    };
  }

  private changed(persist: boolean): void {
    if (persist) writeItem(StorageKey.tabs, serializeStrip(this.state));
    this.view = this.buildView();
    for (const listener of this.listeners) listener();
  }

  private setState(next: StripState): void {
    if (next === this.state) return;
    const activeChanged = next.activeTabId !== this.state.activeTabId;
    const closedIds = this.state.tabs.filter((tab) => !next.tabs.some((entry) => entry.id === tab.id)).map((tab) => tab.id);
    this.state = next;
    this.account.stripChanged();
    for (const id of closedIds) void this.tabWebviews.release(id);
    this.changed(true);
    if (activeChanged) this.onActivated(next.activeTabId);
    else this.applyVisibility();
    // The home tab may have left its sign-in page.
    this.drainOpenRequests();
  }

  strip(): StripState {
    return this.state;
  }

  // The strip in its stored form, to hand to the strip of the next session of this page.
  carriedStrip(): string {
    return serializeStrip(this.state);
  }

  private residentSet(): Set<string> {
    const now = this.clock.now();
    return new Set(
      this.state.tabs
        .filter((tab) => isFixedId(tab.id) || tab.id === this.state.activeTabId || now - (this.state.lastActivatedAt[tab.id] ?? 0) < IDLE_RELEASE_MS)
        .map((tab) => tab.id),
    );
  }

  // ---- account -----------------------------------------------------------------

  fetchAccount(): Promise<void> {
    return this.account.fetch();
  }

  private homeOnSignIn(): boolean {
    return routePath(parseUrl(findTab(this.state, "home")?.url ?? "")?.pathname ?? "") === "/oauth-login";
  }

  // ---- start -------------------------------------------------------------------

  async start(): Promise<void> {
    if (!isRuntime()) return;
    this.disposed = false;
    const events: Array<[string, (payload: unknown) => void]> = [
      ["tessaran://tab-load", (p) => this.onTabLoad(p)],
      ["tessaran://tab-navigation", (p) => this.onTabNavigation(p)],
      ["tessaran://tab-title", (p) => this.onTabTitle(p)],
      ["tessaran://web-event", (p) => this.onWebEvent(p)],
      ["tessaran://tab-new-tab", (p) => this.onNewTabRequest(p)],
      ["tessaran://job-result-open", (p) => this.openJobResult(p)],
      ["tessaran://session-healed", (p) => this.onSessionHealed(p)],
      ["tessaran://auth-session-expired", () => this.onSessionExpired?.()],
      ["tessaran://tab-webview-terminated", (p) => this.onTerminated(p)],
      ["tessaran://tab-health-check", (p) => this.onHealthCheck(p)],
      ["tessaran://link-context-menu", (p) => this.menus.onLinkMenu(p)],
      ["tessaran://tab-context-menu-action", (p) => this.menus.onTabMenuAction(p)],
      ["tessaran://link-context-menu-action", (p) => this.menus.onLinkMenuAction(p)],
      ["tessaran://modifier-held-changed", (p) => this.onModifierHeld(p)],
      ["tessaran://main-window-shown", () => this.windowReturned()],
      ["tessaran://desktop-action", (p) => this.onDesktopAction(p)],
      ["tessaran://sync-open-folder", (p) => this.syncOpen(syncFolderUrl(p), "sync-folder", "desktop_sync_folder_opened")],
      ["tessaran://sync-open-creation", (p) => this.syncOpen(syncCreationUrl(p), "sync-creation", "desktop_sync_creation_opened")],
    ];
    const results = await Promise.allSettled(events.map(([event, handler]) => listen(event, (message) => handler(message.payload))));
    for (const result of results) {
      if (result.status === "fulfilled") this.unlisteners.push(result.value);
      else this.deps.report("webview.listen", result.reason);
    }
    for (const event of ["focus", "resize"]) window.addEventListener(event, this.onWindowMetrics);
    this.watchScale();
    this.idleTimer = this.clock.setTimeout(this.idleTick, IDLE_CHECK_MS);
    try {
      const pending = await invoke("take_pending_job_result_opens");
      for (const entry of pending) this.openJobResult(entry);
    } catch (error) {
      this.deps.log(`job-result-open: take_pending_job_result_opens failed: ${errorText(error)}`);
    }
    await this.tabWebviews.ensure(this.state.activeTabId, { focus: true, deferFallback: false });
    this.acceptingOpens = true;
    this.drainOpenRequests();
  }

  // Opens from outside the strip (deep links, Sync, local media) wait until the strip has
  // started, the session is confirmed (at most 30 s) and the home tab is off its sign-in
  // page, then open in order.
  requestOpen(url: string | null, source: string, options: { delivery?: OpenRequest["delivery"]; forceNewTab?: boolean } = {}): void {
    if (url === null) {
      this.deps.log(`open-request: ${source} refused (no valid reference)`);
      return;
    }
    const request = this.openRequests.push(url, source, options.delivery ?? "event", options.forceNewTab ?? true);
    this.heldSince.set(request.id, this.clock.now());
    const held = this.holdReason();
    if (held !== null && held !== "starting") this.deps.log(`open-request: ${source} #${request.id} held (${held})`);
    this.drainOpenRequests();
  }

  private syncOpen(url: string | null, source: string, event: string): void {
    if (url !== null) this.deps.capture(event, {});
    this.requestOpen(url, source);
  }

  private confirmSession(): void {
    if (this.sessionConfirmed) return;
    this.sessionConfirmed = true;
    this.drainOpenRequests();
  }

  // The 30 s cap is the unconfirmed session's; a home tab on a sign-in page holds opens
  // until it leaves it (every strip change drains again).
  private holdReason(): "starting" | "unconfirmed" | "sign-in" | null {
    if (!this.acceptingOpens) return "starting";
    if (!this.sessionConfirmed && !this.unconfirmedHoldEnded) return "unconfirmed";
    if (this.homeOnSignInPage()) return "sign-in";
    return null;
  }

  private homeOnSignInPage(): boolean {
    const path = routePath(parseUrl(findTab(this.state, "home")?.url ?? "")?.pathname ?? "");
    return path === "/oauth-login" || path === "/log-in";
  }

  private drainOpenRequests(timedOut = false): void {
    if (timedOut) this.unconfirmedHoldEnded = true;
    if (this.draining || this.openRequests.size() === 0) return;
    const held = this.holdReason();
    if (held === "starting" || held === "sign-in") return;
    if (held === "unconfirmed") {
      this.holdTimer ??= this.clock.setTimeout(() => {
        this.holdTimer = undefined;
        this.drainOpenRequests(true);
      }, OPEN_HOLD_MS);
      return;
    }
    if (this.holdTimer !== undefined) this.clock.clearTimeout(this.holdTimer);
    this.holdTimer = undefined;
    this.draining = true;
    try {
      for (let request = this.openRequests.take(); request; request = this.openRequests.take()) {
        const since = this.heldSince.get(request.id) ?? this.clock.now();
        this.heldSince.delete(request.id);
        this.deps.log(`open-request: ${request.source} #${request.id}${timedOut ? " (held-timeout)" : ""}`);
        this.openUrl(request.url, { forceNewTab: request.forceNewTab });
        this.deps.capture("desktop_open_request_completed", {
          source: request.source,
          delivery: request.delivery,
          outcome: timedOut ? "held-timeout" : "opened",
          held_ms: Math.max(0, Math.floor(this.clock.now() - since)),
        });
      }
    } finally {
      this.draining = false;
    }
  }

  dispose(): void {
    this.disposed = true;
    this.account.releaseWait();
    this.acceptingOpens = false;
    this.openRequests.clear();
    this.heldSince.clear();
    this.holdTimer = undefined;
    for (const unlisten of this.unlisteners) unlisten();
    this.unlisteners = [];
    for (const event of ["focus", "resize"]) window.removeEventListener(event, this.onWindowMetrics);
    this.scaleQuery?.removeEventListener?.("change", this.onScaleChange);
    if (this.idleTimer !== undefined) this.clock.clearTimeout(this.idleTimer);
    this.clock.cancelAll();
  }

  // Visibility is re-applied on focus, resize and scale changes: no event tells the page
  // that the window came back from the tray.
  private onWindowMetrics = (): void => {
    this.windowReturned();
  };

  // A media query for the current device pixel ratio fires once when the scale changes;
  // it is then made again for the new ratio.
  private scaleQuery: MediaQueryList | null = null;
  private watchScale = (): void => {
    this.scaleQuery?.removeEventListener?.("change", this.onScaleChange);
    this.scaleQuery = window.matchMedia?.(`(resolution: ${window.devicePixelRatio || 1}dppx)`) ?? null;
    this.scaleQuery?.addEventListener?.("change", this.onScaleChange);
  };

  private onScaleChange = (): void => {
    this.watchScale();
    this.windowReturned();
  };

  private windowReturned(): void {
    this.coordinator.invalidateAll();
    this.applyVisibility(true);
  }

  private idleTick = (): void => {
    this.tabWebviews.releaseIdle("interval");
    this.idleTimer = this.clock.setTimeout(this.idleTick, IDLE_CHECK_MS);
  };

  private call(operation: string, promise: Promise<unknown>, consoleText?: string): void {
    promise.catch((error: unknown) => {
      if (consoleText) console.warn(consoleText, errorText(error));
      this.deps.log(`${operation}: failed: ${errorText(error)}`);
      this.deps.report(operation, error);
    });
  }

  // The product area under the top bar, in the window's logical pixels.
  contentArea(): Bounds | null {
    return contentBounds(this.metrics());
  }

  applyVisibility(force = false): void {
    this.tabWebviews.applyVisibility(force);
  }

  setObscured(obscured: boolean): void {
    if (this.tabWebviews.setObscured(obscured) && !obscured) this.health.drainWarmup();
  }

  setMenuOpen(open: boolean): void {
    this.tabWebviews.setMenuOpen(open);
  }

  // ---- strip actions -----------------------------------------------------------

  activateTab(id: string): void {
    this.setState(activate(this.state, id, this.clock.now()));
  }

  private onActivated(id: string): void {
    this.presentation.noteActiveTabChanged(id);
    this.health.noteTabActivated(id);
    if (!this.tabWebviews.has(id)) void this.tabWebviews.ensure(id, { focus: true, deferFallback: false });
    else {
      const stale = this.health.consumeStale(id);
      if (stale.stale) void this.reloadTab(id, { force: true, fromOrigin: stale.fromOrigin });
    }
    this.applyVisibility();
    this.tabWebviews.releaseIdle("activation");
    this.refreshBack();
    if (this.presentation.isLoaded(id)) this.tabWebviews.scheduleBuffer(0);
  }

  openUrl(url: string, options: { forceNewTab?: boolean; focus?: boolean; sourceTabId?: string } = {}): void {
    const decision = decideOpen(this.state, url, options.forceNewTab);
    switch (decision.kind) {
      case "drop":
        this.deps.log(`open-url: dropped a URL that is neither the product's nor http(s)`);
        return;
      case "external":
        this.deps.log(`open-external: ${decision.reason} sends ${hostAndPath(url)} to the system browser`);
        this.call("open-external", invoke("open_external_url", { url }));
        if (decision.reason !== "foreign") this.call("dismiss-overlay", invoke("dismiss_tessaran_overlay", { tabId: this.state.activeTabId }));
        if (decision.reason === "billing" && readItem(StorageKey.websiteEscapeNoticeDismissed) === null) this.onEscapeNotice?.();
        return;
      case "creation": {
        const id = decision.tabId;
        const send = () => this.call("open-creation", invoke("open_creation_in_tab", { label: id, url }));
        if (this.tabWebviews.has(id) && this.presentation.isLoaded(id)) send();
        else {
          const unsubscribe = this.presentation.subscribe((snapshot) => {
            if (snapshot.loaded.has(id)) {
              unsubscribe();
              send();
            }
          });
        }
        return;
      }
      case "activate":
        this.activateTab(decision.tabId);
        if (decision.navigate) {
          this.setState(setUrl(this.state, decision.tabId, url));
          this.tabWebviews.navigate(decision.tabId, url);
        }
        return;
      case "refused":
        this.deps.log(`open-url: refused, the strip already has 25 tabs`);
        return;
      case "new": {
        const source = findTab(this.state, options.sourceTabId ?? this.state.activeTabId);
        const plain = !source?.projectReference && !source?.folderReference;
        const adopted = plain ? this.tabWebviews.readyBuffer() : null;
        const next = openTab(this.state, url, {
          id: adopted ?? newTabId(this.clock.now()),
          activate: options.focus !== false,
          sourceTabId: options.sourceTabId,
          now: this.clock.now(),
        });
        if (!next) return;
        if (adopted) this.tabWebviews.adoptBuffer(adopted, url);
        this.setState(next);
        this.tabWebviews.releaseIdle("tab-opened");
      }
    }
  }

  // The loader's "Reload" once a tab is stuck.
  reloadStuck(id: string): void {
    this.deps.capture("desktop_tab_load_recovery_clicked", { route_kind: routeKind(findTab(this.state, id)?.url ?? "") });
    void this.reloadTab(id, { force: true });
  }

  // The failure panel's "Try again".
  retryFailed(id: string): void {
    this.deps.capture("desktop_tab_recovery_retry_clicked", { route_kind: routeKind(findTab(this.state, id)?.url ?? "") });
    this.health.retryFailed(id);
  }

  markBufferStale(): void {
    this.tabWebviews.markBufferStale();
  }

  newTab(): void {
    this.openUrl(newTabUrl(), { forceNewTab: true });
  }

  closeTab(id: string): void {
    const tab = findTab(this.state, id);
    if (!tab) return;
    this.setState(closeTabs(this.state, [id], this.clock.now()));
    this.deps.capture("desktop_tab_closed", { route_kind: routeKind(tab.url) });
  }

  reopenClosed(): void {
    this.setState(reopen(this.state, this.clock.now()));
  }

  duplicateTab(id: string, select: boolean): void {
    this.setState(duplicate(this.state, id, newTabId(this.clock.now()), select, this.clock.now()));
  }

  renameTab(id: string, text: string): void {
    this.setState(rename(this.state, id, text));
  }

  moveTab(id: string, index: number): void {
    this.setState(reorder(this.state, id, index));
  }

  async reloadTab(id: string, options: { force?: boolean; fromOrigin?: boolean } = {}): Promise<void> {
    const now = this.clock.now();
    const last = this.lastReload.get(id);
    if (!options.force && last !== undefined && now - last < RELOAD_COOLDOWN_MS) {
      this.deps.log(`reload-skip[${id}]: within cooldown`);
      return;
    }
    this.lastReload.set(id, now);
    if (this.tabWebviews.isCreating(id)) return;
    if (!this.tabWebviews.has(id)) {
      await this.tabWebviews.ensure(id, { focus: id === this.state.activeTabId, deferFallback: false });
      return;
    }
    this.health.noteReloadRequested(id);
    this.presentation.clearRecoveryFailure(id);
    // The buffer still shows the new-tab page: reloading it would not bring the tab's page.
    const tab = findTab(this.state, id);
    if (tab && this.presentation.bufferedNavigationPending(id)) {
      this.tabWebviews.navigate(id, tab.url, { documentLoad: true, nativeLoad: true });
      return;
    }
    await this.tabWebviews.reloadNative(id, options.fromOrigin === true);
  }

  async goBack(): Promise<void> {
    const id = this.state.activeTabId;
    let went = false;
    if (this.tabWebviews.has(id) && this.canGoBack) {
      try {
        went = (await invoke("go_back_tab_webview", { label: id })) !== false;
      } catch (error) {
        this.deps.report("webview.back", error);
      }
    }
    if (went) {
      this.clock.setTimeout(() => this.refreshBack(), BACK_REFRESH_MS);
      return;
    }
    const previous = this.state.history.find((entry) => entry !== id && findTab(this.state, entry));
    if (previous) this.activateTab(previous);
  }

  refreshBack(): void {
    const id = this.state.activeTabId;
    if (!this.tabWebviews.has(id)) {
      this.canGoBack = this.state.history.length > 1;
      this.changed(false);
      return;
    }
    invoke("tab_webview_can_go_back", { label: id })
      .catch(() => true)
      .then((value) => {
        this.canGoBack = value || this.state.history.length > 1;
        this.changed(false);
      });
  }

  showTabMenu(id: string, x: number, y: number): void {
    this.menus.showTabMenu(id, x, y);
  }

  // ---- native events -----------------------------------------------------------

  private ignored(tabId: unknown): tabId is never {
    return !isTabLabel(tabId) || this.tabWebviews.wasReleased(tabId);
  }

  private onTabLoad(payload: unknown): void {
    if (!isObject(payload) || this.ignored(payload.tabId)) return;
    const id = payload.tabId as string;
    if (typeof payload.error === "string") {
      this.health.noteLoadFailed(id);
      this.presentation.noteLoadFailed(id, payload.error.slice(0, 300));
    } else if (payload.loaded === true) {
      const painted = payload.painted === true;
      this.health.noteLoadFinished(id, painted);
      this.presentation.noteLoadFinished(id, painted);
    } else {
      this.health.noteLoadStarted(id);
      this.presentation.noteLoadStarted(id);
    }
    if (typeof payload.url === "string") this.setState(setUrl(this.state, id, payload.url));
  }

  private onTabNavigation(payload: unknown): void {
    if (!isObject(payload) || this.ignored(payload.tabId) || typeof payload.url !== "string") return;
    const id = payload.tabId as string;
    this.setState(setUrl(this.state, id, payload.url));
    if (id === "home") {
      const locale = localeFromProductPath(parseUrl(payload.url)?.pathname ?? "");
      if (locale) this.call("locale", emit("tessaran://locale-changed", { locale }));
    }
    this.refreshBack();
  }

  private onTabTitle(payload: unknown): void {
    if (!isObject(payload) || this.ignored(payload.tabId) || typeof payload.title !== "string") return;
    const id = payload.tabId as string;
    const title = id === "home" ? "" : payload.title;
    if (title) this.setState(setDocumentTitle(this.state, id, title));
    this.presentation.noteTitleAnnounced(id);
  }

  private onWebEvent(payload: unknown): void {
    if (!isObject(payload) || this.ignored(payload.tabId) || typeof payload.name !== "string") return;
    const id = payload.tabId as string;
    handleWebEvent(this.webEventHost, { tabId: id, name: payload.name, data: payload.payload, sourceUrl: payload.sourceUrl, active: id === this.state.activeTabId });
  }

  private onNewTabRequest(payload: unknown): void {
    if (!isObject(payload) || typeof payload.url !== "string") return;
    const sourceTabId = isTabLabel(payload.sourceTabId) ? payload.sourceTabId : undefined;
    this.openUrl(payload.url, { forceNewTab: payload.force === true, focus: payload.focus !== false, sourceTabId });
  }

  // Checked before anything opens: the tab label pattern and a product URL.
  openJobResult(payload: unknown): void {
    if (!isObject(payload) || typeof payload.url !== "string") return;
    if (!isTabLabel(payload.tabId) || !isProductUrl(payload.url)) {
      this.deps.log("job-result-open: rejected (invalid tab id or URL)");
      return;
    }
    const tab = findTab(this.state, payload.tabId);
    if (tab && !isFixedId(tab.id)) {
      this.activateTab(tab.id);
      this.setState(setUrl(this.state, tab.id, payload.url));
      this.tabWebviews.navigate(tab.id, payload.url);
    } else this.openUrl(payload.url, { forceNewTab: true });
  }

  private onSessionHealed(payload: unknown): void {
    const healed = isObject(payload) ? payload.healedTabId : undefined;
    this.deps.capture("desktop_session_healed", { healed_route_kind: typeof healed === "string" ? routeKind(findTab(this.state, healed)?.url ?? "") : null, tabs: this.tabWebviews.ids().length });
    for (const id of this.tabWebviews.ids()) {
      if (id === healed) continue;
      if (this.tabWebviews.isBuffer(id)) {
        this.tabWebviews.markBufferStale();
        continue;
      }
      if (id === this.state.activeTabId) void this.reloadTab(id, { force: true });
      else this.health.markStale(id);
    }
  }

  private onTerminated(payload: unknown): void {
    if (!isObject(payload) || this.ignored(payload.tabId)) return;
    const id = payload.tabId as string;
    if (payload.recoveryExhausted === true) {
      this.health.abandon(id, "process budget spent");
      this.presentation.noteRecoveryExhausted(id);
    } else this.health.recover([id], "webview-terminated", {});
  }

  private onHealthCheck(payload: unknown): void {
    const reason = isObject(payload) && typeof payload.reason === "string" ? payload.reason.slice(0, 64) : "health-check";
    this.tabWebviews.releaseIdle(reason);
    void this.health.sweep(reason);
  }

  // Set by the view: its inline rename field, the sign-in screen above the strip and the
  // server-error overlay.
  private renameRequest: ((id: string) => void) | null = null;
  private onSessionExpired: (() => void) | null = null;
  private onServerError: ((status: number) => void) | null = null;
  private onScale: ((step: -1 | 0 | 1) => void) | null = null;
  private onRelaunch: (() => void) | null = null;
  private onEscapeNotice: (() => void) | null = null;
  private readonly openRequests = new OpenRequestQueue();
  private readonly heldSince = new Map<number, number>();
  private holdTimer: number | undefined;
  private unconfirmedHoldEnded = false;
  private draining = false;
  private acceptingOpens = false;
  private sessionConfirmed: boolean;

  setViewHandlers(handlers: {
    rename?: ((id: string) => void) | null;
    sessionExpired?: (() => void) | null;
    serverError?: ((status: number) => void) | null;
    scale?: ((step: -1 | 0 | 1) => void) | null;
    relaunch?: (() => void) | null;
    escapeNotice?: (() => void) | null;
  }): void {
    if (handlers.escapeNotice !== undefined) this.onEscapeNotice = handlers.escapeNotice;
    if (handlers.relaunch !== undefined) this.onRelaunch = handlers.relaunch;
    if (handlers.scale !== undefined) this.onScale = handlers.scale;
    if (handlers.rename !== undefined) this.renameRequest = handlers.rename;
    if (handlers.sessionExpired !== undefined) this.onSessionExpired = handlers.sessionExpired;
    if (handlers.serverError !== undefined) this.onServerError = handlers.serverError;
  }

  onDesktopAction(payload: unknown): void {
    this.menus.onDesktopAction(payload);
  }

  private onModifierHeld(payload: unknown): void {
    if (this.modifierTimer !== undefined) this.clock.clearTimeout(this.modifierTimer);
    this.modifierTimer = undefined;
    if (payload === true) {
      this.modifierTimer = this.clock.setTimeout(() => {
        this.showNumbers = true;
        this.changed(false);
      }, 300);
    } else if (this.showNumbers) {
      this.showNumbers = false;
      this.changed(false);
    }
  }

  hideNumbers(): void {
    this.onModifierHeld(false);
  }

  // Product chrome buttons act on the active tab.
  // Account and search act on the active tab; notifications and the assistant need a
  // product page under "/app", so they fall back to home when it shows one. A target that
  // has not loaded yet gets the request once it has.
  toggleChrome(command: ChromeCommand): void {
    const underApp = (id: string) => {
      const path = routePath(parseUrl(findTab(this.state, id)?.url ?? "")?.pathname ?? "");
      return path === "/app" || path.startsWith("/app/");
    };
    let target = this.state.activeTabId;
    if ((command === "toggle_tessaran_notifications" || command === "toggle_tessaran_agent") && !underApp(target)) {
      if (!underApp("home")) return;
      target = "home";
      this.activateTab("home");
    }
    const focusReason = command === "toggle_tessaran_agent" ? "open-assistant" : command === "toggle_tessaran_spotlight" ? "open-spotlight" : null;
    const send = () => {
      invoke(command, { tabId: target })
        .then(() => {
          if (focusReason && target === this.state.activeTabId) this.applyVisibility(true);
        })
        .catch((error: unknown) => {
          this.deps.log(`chrome: ${command} failed: ${errorText(error)}`);
          this.deps.report("chrome", error);
        });
    };
    if (this.tabWebviews.has(target) && this.presentation.isLoaded(target)) {
      send();
      return;
    }
    const unsubscribe = this.presentation.subscribe((snapshot) => {
      if (!snapshot.loaded.has(target) || !this.tabWebviews.has(target)) return;
      unsubscribe();
      send();
    });
  }

  openFeedback(): void {
    this.call("feedback.open", invoke("open_feedback_window"));
  }

  isExternalCapable(url: string): boolean {
    return isHttpUrl(url);
  }
}
