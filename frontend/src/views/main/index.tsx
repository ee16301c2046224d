import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { currentWindow, deepLinks, processControl } from "../../framework/plugins";
import { errorText, invoke, isRuntime, listen } from "../../framework/transport";
import { captureAnalytics, featureFlag, identifyAnalytics, onFeatureFlags, report, resetAnalytics } from "../../services/crash";
import { createLogger } from "../../services/log";
import { isMacPlatform, readItem, readPreferences, removeItem, StorageKey, writeItem } from "../../services/storage";
import { ShellController } from "../../shell/controller";
import { ConnectivityMonitor, PROBE_TIMEOUT_MS, type Connectivity } from "../../shell/connectivity";
import { systemClock } from "../../shell/health";
import { productOrigin } from "../../shell/productUrl";
import { classifyDeepLink } from "../../shell/deepLinks";
import { bootstrapSession, SPLASH_MIN_MS, startSignIn, type SignInFlow } from "../../shell/session";
import { closeManagedWebviews } from "../../shell/leftoverWebviews";
import { homeUrl } from "../../shell/tabs";
import type { ViewProps } from "../types";
import { SyncButton } from "./SyncButton";
import { OnboardingTour } from "./OnboardingTour";
import { useChecklistDock } from "./useChecklistDock";
import { UpdatePrompt } from "./UpdatePrompt";
import { Dialog, buttonClass, quietButtonClass } from "./Dialog";
import { dragWindow } from "./dragRegion";
import { Icon } from "./Icon";
import { DownloadToast } from "./DownloadToast";
import { LocalMediaChooser } from "./LocalMedia";
import { Prompts } from "./Prompts";
import { TabStrip } from "./TabStrip";
import { useShellServices } from "./useShellServices";

const { log } = createLogger("main");

// Every failure also goes to the shell log, so a command the native side lacks shows there.
function reportAndLog(operation: string, error: unknown, context?: Record<string, unknown>): void {
  log(`${operation}: failed: ${errorText(error)}`);
  report(operation, error, "error", context);
}

// `carried`: the strip of the session that ended earlier in this page, if any.
type Phase = { name: "deciding" } | { name: "signed-out" } | { name: "tabs"; home: string; carried: string | null };

export default function MainView(_props: ViewProps) {
  const [phase, setPhase] = useState<Phase>(() => (isRuntime() ? { name: "deciding" } : { name: "tabs", home: homeUrl(), carried: null }));
  // The tabs of an ended session are closed before a new strip makes its own.
  const reset = useRef<Promise<void>>(Promise.resolve());
  // The strip outlives a session: sign-out wipes its stored copy (and the native side all
  // local storage), and the next sign-in in this page takes it from here.
  const carried = useRef<string | null>(null);

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const started = Date.now();
    bootstrapSession({
      resetWebviews: () => closeManagedWebviews(log),
      verify: () => invoke("verify_tessaran_session", { nativeUserAgent: navigator.userAgent }),
      hadSession: () => readItem(StorageKey.hadSession) === "true",
      log,
      report: (operation, error) => reportAndLog(operation, error),
      now: () => Date.now(),
    })
      .then((outcome) => {
        if (outcome.fallback) captureAnalytics("desktop_session_verification_fallback_used");
        const wait = Math.max(0, SPLASH_MIN_MS - (Date.now() - started));
        setTimeout(() => {
          if (!live) return;
          if (outcome.signedIn) {
            markSignedIn();
            setPhase({ name: "tabs", home: homeUrl(), carried: null });
          }
          else {
            // A confirmed signed-out user has no session to fall back on later.
            removeItem(StorageKey.hadSession);
            signedOutCleanup();
            setPhase({ name: "signed-out" });
          }
        }, wait);
      })
      .catch((error: unknown) => report("session.bootstrap", error));
    return () => {
      live = false;
    };
  }, []);

  const enterTabs = (home: string) => {
    markSignedIn();
    void reset.current.then(() => {
      const strip = carried.current;
      carried.current = null;
      setPhase({ name: "tabs", home, carried: strip });
    });
  };

  const expire = (strip: string) => {
    carried.current = strip;
    removeItem(StorageKey.hadSession);
    signedOutCleanup();
    captureAnalytics("desktop_auth_flow", { stage: "session-expired" });
    setPhase({ name: "signed-out" });
    if (isRuntime()) reset.current = closeManagedWebviews(log).catch((error: unknown) => reportAndLog("session.bootstrap", error));
  };

  if (phase.name === "deciding") return <Splash />;
  if (phase.name === "signed-out") return <SignInScreen onSignedIn={enterTabs} />;
  return <TabsShell key={phase.home} home={phase.home} carried={phase.carried} onSessionExpired={expire} />;
}

function markSignedIn(): void {
  writeItem(StorageKey.hadSession, "true");
  if (isRuntime()) invoke("sync_intents_credentials").catch((error: unknown) => log(`[shell] session step "sync-intents-credentials" failed: ${String(error)}`));
}

// Each clean-up step runs on its own; one failing never stops the others.
function signedOutCleanup(): void {
  const steps: Array<[string, () => unknown]> = [
    ["clear-tab-strip", () => removeItem(StorageKey.tabs)],
    ["clear-recent-downloads", () => removeItem(StorageKey.recentDownloads)],
    ["refresh-recent-downloads-menu", () => isRuntime() && invoke("set_recent_downloads_menu", { items: [] })],
    ["reset-analytics", () => resetAnalytics()],
    ["clear-intents-credentials", () => isRuntime() && invoke("clear_intents_credentials")],
  ];
  for (const [step, run] of steps) {
    try {
      Promise.resolve(run()).catch((error: unknown) => log(`[shell] session step "${step}" failed: ${String(error)}`));
    } catch (error) {
      log(`[shell] session step "${step}" failed: ${String(error)}`);
    }
  }
}

// Before the tabs the window still needs its frame: a bar to move it by and its controls.
function FrameBar() {
  return (
    <header onMouseDown={(event) => dragWindow(event, log)} className="absolute inset-x-0 top-0 flex h-[52px] items-center justify-end gap-1 px-2">
      {!isMacPlatform() && <WindowControls />}
    </header>
  );
}

function Splash() {
  const { t } = useTranslation("app");
  return (
    <main data-view="main" aria-busy="true" className="relative flex h-full items-center justify-center bg-neutral-950 text-neutral-400">
      <FrameBar />
      <span className="sr-only">{t("loader.loading")}</span>
      <span aria-hidden="true" className="h-6 w-6 animate-spin rounded-full border-2 border-neutral-600 border-t-white" />
    </main>
  );
}

function SignInScreen({ onSignedIn }: { onSignedIn: (home: string) => void }) {
  const { t } = useTranslation("app");
  const [flow, setFlow] = useState<SignInFlow | null>(null);
  const [failed, setFailed] = useState(false);
  // The sign-in page's address when the browser could not be opened with it.
  const [link, setLink] = useState<string | null>(null);

  useEffect(() => () => flow?.cancel(), [flow]);
  useEffect(() => {
    if (!flow) return;
    const goOffline = () => flow.offline();
    window.addEventListener("offline", goOffline);
    return () => window.removeEventListener("offline", goOffline);
  }, [flow]);

  const begin = () => {
    setFailed(false);
    setLink(null);
    const next = startSignIn({
      startCallback: (state) => invoke("start_auth_callback", { expectedState: state }),
      stopCallback: () => invoke("stop_auth_callback"),
      openExternal: (url) => invoke("open_external_url", { url }),
      onCallback: (handler) => listen<unknown>("tessaran://auth-callback", (event) => handler(event.payload)),
      log,
      capture: captureAnalytics,
      browserUnavailable: setLink,
    });
    setFlow(next);
    next.result.then((outcome) => {
      setFlow(null);
      setLink(null);
      if (outcome.outcome === "succeeded") onSignedIn(outcome.homeUrl);
      else if (outcome.outcome !== "cancelled") setFailed(true);
    });
  };

  return (
    <main data-view="main" className="relative flex h-full flex-col items-center justify-center gap-6 bg-neutral-950 text-neutral-100">
      <FrameBar />
      <h1 className="text-2xl font-semibold">{t("signIn.title")}</h1>
      {flow ? (
        <>
          {link ? <SignInLink url={link} /> : <p role="status">{t("signIn.waiting")}</p>}
          <button type="button" className={quietButtonClass} onClick={() => flow.cancel()}>
            {t("signIn.cancel")}
          </button>
        </>
      ) : (
        <button type="button" className={buttonClass} onClick={begin} disabled={!isRuntime()}>
          {t("signIn.login")}
        </button>
      )}
      {failed && <p role="alert" className="text-sm text-red-300">{t("signIn.failed")}</p>}
    </main>
  );
}

// Shown when the browser could not be opened: the link to open in a browser by hand; the
// sign-in still finishes through the callback.
function SignInLink({ url }: { url: string }) {
  const { t } = useTranslation("app");
  const [copied, setCopied] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const copy = () => {
    const fallback = () => {
      field.current?.select();
      if (document.execCommand?.("copy")) setCopied(true);
    };
    if (navigator.clipboard?.writeText) navigator.clipboard.writeText(url).then(() => setCopied(true), fallback);
    else fallback();
  };
  return (
    <div role="alert" className="flex w-full max-w-md flex-col items-center gap-3 px-4 text-center">
      <p className="text-sm text-neutral-200">{t("signIn.browserFailed")}</p>
      <div className="flex w-full gap-2">
        <input
          ref={field}
          readOnly
          aria-label={t("signIn.link")}
          value={url}
          onFocus={(event) => event.currentTarget.select()}
          className="min-w-0 flex-1 rounded-md bg-neutral-800 px-2 py-1 text-xs text-neutral-200"
        />
        <button type="button" className={buttonClass} onClick={copy}>
          {copied ? t("signIn.copied") : t("signIn.copyLink")}
        </button>
      </div>
    </div>
  );
}

function TabsShell({ home, carried, onSessionExpired }: { home: string; carried: string | null; onSessionExpired: (strip: string) => void }) {
  const { t } = useTranslation("app");
  const [serverError, setServerError] = useState<number | null>(null);
  const [relaunch, setRelaunch] = useState(false);
  const [escapeNotice, setEscapeNotice] = useState(false);

  const controller = useMemo(
    () =>
      new ShellController(
        {
          log,
          report: reportAndLog,
          capture: (event, properties) => captureAnalytics(event, properties ?? {}),
          identify: identifyAnalytics,
        },
        home,
        carried,
      ),
    [home, carried],
  );
  useShellServices(controller, log);
  const view = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    controller.getView,
  );

  useEffect(() => {
    controller.setViewHandlers({ sessionExpired: () => onSessionExpired(controller.carriedStrip()), serverError: setServerError, relaunch: () => setRelaunch(true), escapeNotice: () => setEscapeNotice(true) });
  }, [controller, onSessionExpired]);

  useEffect(() => {
    controller.start().catch((error: unknown) => report("webview.create", error));
    if (isRuntime()) void controller.fetchAccount();
    return () => controller.dispose();
  }, [controller]);

  const connectivity = useConnectivity(controller);
  const [linkBanner, setLinkBanner] = useState<string | null>(null);
  const closeBanner = useCallback(() => setLinkBanner(null), []);
  useDeepLinks(controller, setLinkBanner);
  const [prompted, setPrompted] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [updatePrompt, setUpdatePrompt] = useState(false);
  const [touring, setTouring] = useState(false);
  const dock = useChecklistDock(controller, log);
  const onTourAnswered = useCallback(() => dock?.onTourAnswered(), [dock]);
  const obscured = serverError !== null || relaunch || connectivity !== "online" || prompted || choosing || updatePrompt || touring || escapeNotice;
  useEffect(() => controller.setObscured(obscured), [controller, obscured]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      if (mod && event.shiftKey && !event.altKey && /^[a-z]$/i.test(event.key)) {
        if (controller.isProductShortcut(event.key)) {
          event.preventDefault();
          controller.productShortcut(event.key);
        }
      } else if (mod && !event.altKey && ["z", "y", "a"].includes(event.key.toLowerCase()) && !isEditable(document.activeElement)) {
        // Undo, redo and select-all belong to the product page unless a shell field has focus.
        event.preventDefault();
        const key = event.key.toLowerCase();
        controller.onDesktopAction(key === "a" ? "edit-select-all" : key === "y" || event.shiftKey ? "edit-redo" : "edit-undo");
      } else if (event.ctrlKey && event.key === "Tab") {
        event.preventDefault();
        controller.activateTab(cycleTarget(controller, event.shiftKey ? -1 : 1));
      } else if ((mod && event.key.toLowerCase() === "r") || event.key === "F5") {
        event.preventDefault();
        if (event.shiftKey) setRelaunch(true);
        else void controller.reloadTab(controller.strip().activeTabId);
      }
    };
    const onBlur = () => controller.hideNumbers();
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("blur", onBlur);
    };
  }, [controller]);

  const feedbackButton = useSyncExternalStore(onFeatureFlags, () => featureFlag("desktop-feedback-button-enabled") === true);

  const active = view.strip.activeTabId;
  const loaded = view.loaded.has(active);
  const failed = view.failed.has(active);
  const ownFrame = !isMacPlatform();

  return (
    <main data-view="main" className="flex h-full flex-col bg-neutral-950 text-neutral-100">
      <header onMouseDown={(event) => dragWindow(event, log)} className="flex h-[52px] shrink-0 items-center gap-2 px-2">
        <button type="button" aria-label={t("tabs.search")} className={iconButton} onClick={() => controller.toggleChrome("toggle_tessaran_spotlight")}>
          <Icon name="search" />
        </button>
        <button type="button" aria-label={t("tabs.back")} className={iconButton} disabled={!view.canGoBack} onClick={() => void controller.goBack()}>
          <Icon name="back" />
        </button>
        <button type="button" aria-label={t("tabs.reload")} className={iconButton} onClick={() => void controller.reloadTab(active)}>
          <Icon name="reload" />
        </button>
        <TabStrip controller={controller} view={view} />
        <div className="flex shrink-0 items-center gap-1">
          {feedbackButton && (
            <button type="button" aria-label={t("topBar.feedback")} className={`${iconButton} flex items-center gap-1`} onClick={() => controller.openFeedback()}>
              <Icon name="feedback" />
              <span className="hidden text-xs lg:inline">{t("topBar.feedback")}</span>
            </button>
          )}
          <SyncButton className={iconButton} />
          <button type="button" aria-label={t("topBar.notifications")} className={iconButton} onClick={() => controller.toggleChrome("toggle_tessaran_notifications")}>
            <Icon name="bell" />
          </button>
          <button type="button" aria-label={t("topBar.assistant")} className={iconButton} onClick={() => controller.toggleChrome("toggle_tessaran_agent")}>
            <Icon name="sparkle" />
          </button>
          <button
            type="button"
            aria-label={t("topBar.account")}
            className={`${iconButton} flex items-center gap-2 ${view.account.settled ? "" : "invisible"}`}
            onClick={() => controller.toggleChrome("toggle_tessaran_user_menu")}
          >
            {view.account.totalCredits !== null && view.account.creditsSpend !== null && (
              <span className="text-xs tabular-nums text-neutral-400">{Math.max(0, view.account.totalCredits - view.account.creditsSpend)}</span>
            )}
            {view.account.avatarDataUrl ? <img src={view.account.avatarDataUrl} alt="" className="h-5 w-5 rounded-full" /> : <Icon name="user" />}
          </button>
          {ownFrame && <WindowControls />}
        </div>
      </header>
      <section aria-label={t("tabs.strip")} className="relative flex-1">
        {!loaded && !failed && (
          <div role="status" className="absolute inset-0 flex flex-col items-center justify-center gap-4 text-neutral-400">
            <span className="sr-only">{t("loader.loading")}</span>
            <span aria-hidden="true" className="h-6 w-6 animate-spin rounded-full border-2 border-neutral-600 border-t-white" />
            {view.stuckTabId === active && (
              <button type="button" className={buttonClass} onClick={() => void controller.reloadTab(active, { force: true })}>
                {t("loader.reload")}
              </button>
            )}
          </div>
        )}
        {failed && (
          <div role="alert" className="absolute inset-0 flex flex-col items-center justify-center gap-4">
            <p>{t("loader.failed")}</p>
            {view.loadErrors.has(active) && <p className="max-w-md px-4 text-center text-sm text-neutral-400">{view.loadErrors.get(active)}</p>}
            <button type="button" className={buttonClass} onClick={() => controller.health.retryFailed(active)}>
              {t("loader.retry")}
            </button>
          </div>
        )}
      </section>
      <Prompts onObscure={setPrompted} log={log} />
      <UpdatePrompt onObscure={setUpdatePrompt} />
      <OnboardingTour eligible={view.loaded.size > 0 && connectivity === "online" && serverError === null} onObscure={setTouring} onAnswered={onTourAnswered} />
      <DownloadToast />
      <LocalMediaChooser controller={controller} productLoaded={view.loaded.size > 0} onObscure={setChoosing} log={log} />
      {linkBanner && <DeepLinkBanner url={linkBanner} onClose={closeBanner} />}
      {connectivity !== "online" && (
        <Dialog label={t("offline.title")}>
          <h2 className="text-lg font-semibold">{t("offline.title")}</h2>
          {connectivity === "checking" && <p role="status" className="text-sm text-neutral-400">{t("offline.checking")}</p>}
        </Dialog>
      )}
      {serverError !== null && (
        <ServerErrorOverlay
          status={serverError}
          onRetry={() => {
            setServerError(null);
            void controller.reloadTab(active, { force: true });
          }}
        />
      )}
      {escapeNotice && (
        <Dialog label={t("escapeNotice.title")} onEscape={() => setEscapeNotice(false)}>
          <h2 className="text-lg font-semibold">{t("escapeNotice.title")}</h2>
          <p className="text-sm text-neutral-300">{t("escapeNotice.body")}</p>
          <div className="flex gap-2">
            <button
              type="button"
              className={quietButtonClass}
              onClick={() => {
                writeItem(StorageKey.websiteEscapeNoticeDismissed, "true");
                setEscapeNotice(false);
              }}
            >
              {t("escapeNotice.dontShow")}
            </button>
            <button type="button" className={buttonClass} onClick={() => setEscapeNotice(false)}>
              {t("escapeNotice.ok")}
            </button>
          </div>
        </Dialog>
      )}
      {relaunch && (
        <Dialog label={t("relaunch.title")} onEscape={() => setRelaunch(false)}>
          <h2 className="text-lg font-semibold">{t("relaunch.title")}</h2>
          <div className="flex gap-2">
            <button type="button" className={quietButtonClass} onClick={() => setRelaunch(false)}>
              {t("relaunch.cancel")}
            </button>
            <button
              type="button"
              className={buttonClass}
              onClick={() => {
                captureAnalytics("desktop_relaunch_shortcut_used");
                processControl.restart().catch((error: unknown) => report("updater.relaunch", error));
              }}
            >
              {t("relaunch.confirm")}
            </button>
          </div>
        </Dialog>
      )}
    </main>
  );
}

function useDeepLinks(controller: ShellController, showBanner: (url: string) => void): void {
  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    const handle = (links: string[], delivery: "cold" | "warm") => {
      for (const link of links) {
        const action = classifyDeepLink(link, readPreferences().openLinksInApp);
        captureAnalytics("desktop_deep_link_received", { delivery, action: action.kind });
        if (action.kind === "reload-widgets") invoke("reload_widgets", { kind: action.widgets }).catch((error: unknown) => reportAndLog("deep-link.listen", error));
        else if (action.kind === "external") invoke("open_external_url", { url: action.url }).catch((error: unknown) => reportAndLog("deep-link.listen", error));
        else if (action.kind === "open-in-app") {
          controller.openUrl(action.url);
          showBanner(action.url);
          captureAnalytics("desktop_deep_link_opened", { delivery });
        }
      }
    };
    deepLinks
      .current()
      .then((links) => live && handle(links ?? [], "cold"))
      .catch((error: unknown) => reportAndLog("deep-link.listen", error));
    deepLinks
      .onOpenUrl((links) => handle(links, "warm"))
      .then((off) => (live ? (unlisten = off) : off()))
      .catch((error: unknown) => reportAndLog("deep-link.listen", error));
    return () => {
      live = false;
      unlisten?.();
    };
  }, [controller, showBanner]);
}

// Shown for 10 s after a link opened in the app; hovering pauses the countdown.
function DeepLinkBanner({ url, onClose }: { url: string; onClose: () => void }) {
  const { t } = useTranslation("app");
  const [hovered, setHovered] = useState(false);
  useEffect(() => {
    if (hovered) return;
    const timer = setTimeout(onClose, 10_000);
    return () => clearTimeout(timer);
  }, [hovered, onClose, url]);
  return (
    <div
      role="status"
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      className="fixed bottom-4 left-1/2 z-30 flex -translate-x-1/2 items-center gap-2 rounded-lg bg-neutral-800 px-4 py-2 text-sm text-neutral-100 shadow-lg"
    >
      <button
        type="button"
        className={quietButtonClass}
        onClick={() => {
          invoke("open_external_url", { url }).catch((error: unknown) => reportAndLog("deep-link.listen", error));
          onClose();
        }}
      >
        {t("deepLink.openInBrowser")}
      </button>
      <button type="button" aria-label={t("deepLink.dismiss")} className={quietButtonClass} onClick={onClose}>
        <Icon name="close" className="h-3 w-3" />
      </button>
    </div>
  );
}

function useConnectivity(controller: ShellController): Connectivity {
  const [state, setState] = useState<Connectivity>("online");
  useEffect(() => {
    if (!isRuntime()) return;
    const monitor = new ConnectivityMonitor({
      clock: systemClock,
      probe: () => probeProduct(),
      navigatorOnline: () => navigator.onLine,
      publish: (next, recoveries) => {
        setState(next);
        if (next === "online" && recoveries > 0) void controller.health.sweep("connectivity-recovered");
        captureAnalytics("desktop_connectivity_changed", { state: next });
      },
      log,
      report: (message) => reportAndLog("connectivity.probe", new Error(message)),
    });
    const suspect = () => monitor.suspect();
    window.addEventListener("offline", suspect);
    let unlisten: (() => void) | null = null;
    let live = true;
    listen<string>("tessaran://network-status", ({ payload }) => {
      if (payload === "suspect") monitor.suspect();
      else if (payload === "online") monitor.nativeOnline();
    })
      .then((off) => (live ? (unlisten = off) : off()))
      .catch(() => undefined);
    return () => {
      live = false;
      window.removeEventListener("offline", suspect);
      unlisten?.();
    };
  }, [controller]);
  return state;
}

// A HEAD request without CORS and without cache; any answer within 5 s counts.
async function probeProduct(): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    await fetch(`${productOrigin()}/favicon.ico`, { method: "HEAD", mode: "no-cors", cache: "no-store", signal: controller.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function isEditable(element: Element | null): boolean {
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement || (element instanceof HTMLElement && element.isContentEditable);
}

function cycleTarget(controller: ShellController, direction: 1 | -1): string {
  const { tabs, activeTabId } = controller.strip();
  const index = tabs.findIndex((tab) => tab.id === activeTabId);
  return tabs[(index + direction + tabs.length) % tabs.length]!.id;
}

const RETRY_SECONDS = 10;

function ServerErrorOverlay({ status, onRetry }: { status: number; onRetry: () => void }) {
  const { t } = useTranslation("app");
  const [seconds, setSeconds] = useState(RETRY_SECONDS);
  const busy = status === 429;
  useEffect(() => {
    if (!busy) return;
    if (seconds <= 0) {
      onRetry();
      return;
    }
    const timer = setTimeout(() => setSeconds((value) => value - 1), 1000);
    return () => clearTimeout(timer);
  }, [busy, seconds, onRetry]);
  const title = busy ? t("serverError.busyTitle") : t("serverError.errorTitle");
  return (
    <Dialog label={title}>
      <h2 className="text-lg font-semibold">{title}</h2>
      {busy && <p className="text-sm text-neutral-400">{t("serverError.retryIn", { seconds })}</p>}
      <button type="button" className={buttonClass} onClick={onRetry}>
        {t("serverError.retry")}
      </button>
    </Dialog>
  );
}

function WindowControls() {
  const { t } = useTranslation("app");
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!isRuntime()) return;
    const refresh = () =>
      invoke("is_window_maximized")
        .then((value) => setMaximized(value === true))
        .catch(() => undefined);
    refresh();
    window.addEventListener("resize", refresh);
    return () => window.removeEventListener("resize", refresh);
  }, []);
  const guard = (promise: Promise<unknown>) => promise.catch((error: unknown) => log(`window control failed: ${String(error)}`));
  return (
    <>
      <button
        type="button"
        aria-label={t("topBar.menu")}
        className={iconButton}
        onClick={(event) => {
          const rect = event.currentTarget.getBoundingClientRect();
          if (isRuntime()) guard(invoke("show_app_menu", { x: Math.round(rect.left), y: Math.round(rect.bottom + 4) }));
        }}
      >
        <Icon name="menu" />
      </button>
      <button type="button" aria-label={t("topBar.minimize")} className={iconButton} onClick={() => isRuntime() && guard(currentWindow().minimize())}>
        <Icon name="minimize" />
      </button>
      <button
        type="button"
        aria-label={maximized ? t("topBar.restore") : t("topBar.maximize")}
        className={iconButton}
        onClick={() => isRuntime() && guard(invoke("toggle_window_maximize"))}
      >
        <Icon name="maximize" />
      </button>
      <button type="button" aria-label={t("topBar.closeWindow")} className={iconButton} onClick={() => isRuntime() && guard(currentWindow().close())}>
        <Icon name="close" />
      </button>
    </>
  );
}

const iconButton =
  "rounded-md p-2 text-neutral-300 hover:bg-neutral-800 disabled:opacity-40 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
